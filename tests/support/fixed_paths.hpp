#pragma once
// The device's fixed paths under /qarnapp and beside it, as a whole-program test uses them: in a
// program apart from the machine (apart.hpp), where they are the program's own.
#include <filesystem>
#include <string>
#include <vector>

namespace qarn::testsupport {

// An exclusive lock on the file at path, held for the object's life: what test programs running
// at the same time on the machine share goes to one of them at a time. Aborts when it cannot lock.
class MachineLock {
 public:
  explicit MachineLock(const std::string& path);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

// The given paths for a test: removed, with the folders made for them, when released, so that
// the next test of the program finds them as the first did. Throws std::logic_error in a program
// that does not run apart from the machine, whose paths these would be.
class FixedPaths {
 public:
  explicit FixedPaths(std::vector<std::filesystem::path> paths);
  ~FixedPaths();
  FixedPaths(const FixedPaths&) = delete;
  FixedPaths& operator=(const FixedPaths&) = delete;

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<std::filesystem::path> created_dirs_;  // missing before: removed again when empty
};

}  // namespace qarn::testsupport
