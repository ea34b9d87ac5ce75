#pragma once
// A temporary folder tree that stands in for /proc or /sys (HOST_PROC, HOST_SYS). Header-only and
// free of GoogleTest: the fuzz harnesses write one for every input.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace qarn::testsupport {

class FixtureTree : public TempDir {
 public:
  explicit FixtureTree(const std::filesystem::path& base = std::filesystem::temp_directory_path())
      : TempDir("qarn-tree", base), root_(TempDir::path().string()) {}

  const std::string& root() const { return root_; }
  using TempDir::path;
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes a file, creating its parent folders; false where the file system refuses.
  bool write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = path(rel);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return false;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
  }
  void mkdir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }
  void remove(std::string_view rel) const { std::filesystem::remove_all(path(rel)); }
  // Empties the tree, keeping its root.
  void clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) std::filesystem::remove_all(entry, ec);
  }

 private:
  std::string root_;
};

}  // namespace qarn::testsupport
