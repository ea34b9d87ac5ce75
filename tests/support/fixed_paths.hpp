#pragma once
// The device's fixed paths under /qarnapp, shared by every whole-program test on the machine.
#include <filesystem>
#include <string>
#include <utility>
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

// Holds the machine-wide lock of the fixed paths; moves the given paths aside while held and
// puts them back (or removes what the test left there) when released.
class FixedPaths {
 public:
  explicit FixedPaths(std::vector<std::filesystem::path> paths);
  ~FixedPaths();
  FixedPaths(const FixedPaths&) = delete;
  FixedPaths& operator=(const FixedPaths&) = delete;

 private:
  MachineLock lock_{"/tmp/qarnapp-fixed-paths.lock"};
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> saved_;  // original, aside
  std::vector<std::filesystem::path> paths_;
  std::vector<std::filesystem::path> created_dirs_;  // missing before: removed again when empty
};

}  // namespace qarn::testsupport
