/*
 * Makes a uniquely named directory under the system's temporary directory, fills or empties it
 * through paths relative to that root, and deletes the whole tree when the object goes away.
 */
#pragma once
// Tests only: a temporary directory tree that stands in for /proc or /sys.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qarn::hoststat::testing {

class FixtureTree {
 public:
  FixtureTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "hoststat-XXXXXX").string();
    // mkdtemp() replaces the X's in templ itself, so the name is taken from templ afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
  }
  ~FixtureTree() {
    // With an error code, remove_all() reports a failed removal there instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes a file, creating its parent directories.
  void write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void mkdir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }
  void remove(std::string_view rel) const { std::filesystem::remove_all(path(rel)); }

 private:
  std::string root_;
};

}  // namespace qarn::hoststat::testing
