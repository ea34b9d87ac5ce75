#include "tests/support/fixed_paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/apart.hpp"

namespace qarn::testsupport {
namespace fs = std::filesystem;

MachineLock::MachineLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) std::abort();
}

MachineLock::~MachineLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

FixedPaths::FixedPaths(std::vector<fs::path> paths) : paths_(std::move(paths)) {
  if (!why_not_apart().empty())
    throw std::logic_error("the device's paths are the machine's own here: " + why_not_apart());
  for (const auto& p : paths_) {
    std::error_code ec;
    fs::remove_all(p, ec);  // what an earlier test of the program left
    for (auto dir = p.parent_path(); !dir.empty() && dir != dir.root_path() && !fs::exists(dir, ec);
         dir = dir.parent_path())
      created_dirs_.push_back(dir);
  }
}

FixedPaths::~FixedPaths() {
  std::error_code ec;
  for (const auto& p : paths_) fs::remove_all(p, ec);
  // Deepest first, so that a parent is empty by the time its turn comes.
  std::ranges::sort(created_dirs_, [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& dir : created_dirs_) fs::remove(dir, ec);  // only when empty
}

}  // namespace qarn::testsupport
