#pragma once
// A temporary directory that runs out: a tmpfs of a few blocks or inodes, mounted on a folder of
// its own for as long as the object lives and unmounted on every way out. Needs root (mounted()
// says whether it is there).
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace qarn::testsupport {

class SmallTmpfs {
 public:
  // `options` as mount's -o takes them: "size=64k", "nr_inodes=2".
  explicit SmallTmpfs(const std::string& options)
      : mounted_(::mount("qarn-test-tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                         options.c_str()) == 0) {}
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes `name` until the file system has no block left for it.
  void fill(std::string_view name) const {
    std::FILE* f = std::fopen((dir_.path() / name).c_str(), "wb");
    if (f == nullptr) return;
    static const char kBlock[4096] = {};
    while (std::fwrite(kBlock, 1, sizeof kBlock, f) == sizeof kBlock && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }

 private:
  TempDir dir_{"small-tmpfs"};
  bool mounted_;
};

}  // namespace qarn::testsupport
