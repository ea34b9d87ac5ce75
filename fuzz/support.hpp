#pragma once
// Helpers shared by the fuzz harnesses.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fixture_tree.hpp"

namespace qarn::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input that stands for several files: a line "== <name>" opens the next file, whose content
// is every line up to the next such line. Text before the first such line is ignored.
inline std::vector<std::pair<std::string, std::string>> sections(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t nl = input.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? input.size() : nl;
    std::string_view line = input.substr(pos, end - pos);
    if (line.starts_with("== ")) out.emplace_back(std::string(line.substr(3)), std::string());
    else if (!out.empty()) out.back().second.append(line).append(nl == std::string_view::npos ? "" : "\n");
    pos = end + 1;
  }
  return out;
}

// Whether a name from the input stays inside the tree: relative, no "." or ".." element, a plain
// character set.
inline bool inside_tree(std::string_view rel) {
  if (rel.empty() || rel.size() > 200 || rel.front() == '/' || rel.back() == '/') return false;
  for (char c : rel)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.' || c == ':'))
      return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string_view element = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The tree that stands in for /proc and /sys, emptied for each input; in memory where the
// machine offers it, since the fuzzer writes a tree for every input.
class ScratchTree : public testsupport::FixtureTree {
 public:
  ScratchTree() : FixtureTree(in_memory_base()) {}

  // Empties the tree and writes the input's first `max_files` sections into it, those whose
  // names stay inside it.
  void fill(std::string_view input, int max_files) const {
    clear();
    int files = 0;
    for (const auto& [name, content] : sections(input)) {
      if (++files > max_files) break;
      if (inside_tree(name)) write(name, content);
    }
  }

 private:
  static std::filesystem::path in_memory_base() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
  }
};

}  // namespace qarn::fuzz
