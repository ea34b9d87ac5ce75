#pragma once
// The device's fixed paths under /qarnapp, shared by every whole-program test on the machine.
#include <filesystem>
#include <utility>
#include <vector>

namespace qarn::testsupport {

// Holds the machine-wide lock of the fixed paths; moves the given paths aside while held and
// puts them back (or removes what the test left there) when released.
class FixedPaths {
 public:
  explicit FixedPaths(std::vector<std::filesystem::path> paths);
  ~FixedPaths();
  FixedPaths(const FixedPaths&) = delete;
  FixedPaths& operator=(const FixedPaths&) = delete;

 private:
  int lock_fd_ = -1;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> saved_;  // original, aside
  std::vector<std::filesystem::path> paths_;
  std::vector<std::filesystem::path> created_dirs_;  // missing before: removed again when empty
};

}  // namespace qarn::testsupport
