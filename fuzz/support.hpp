#pragma once
// Helpers shared by the fuzz harnesses.
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A scratch directory tree, emptied for each input, that stands in for /proc and /sys.
class ScratchTree {
 public:
  ScratchTree() {
    // In memory where the machine offers it: the fuzzer writes a tree for every input.
    std::error_code ec;
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string templ = (base / "qarn-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
  }
  ~ScratchTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Empties the tree and writes the input's first `max_files` sections into it.
  void fill(std::string_view input, int max_files) const;

  void clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) std::filesystem::remove_all(entry, ec);
  }

  // Writes the file when its name stays inside the tree: relative, no "." or ".." element, a
  // plain character set; false otherwise, and for what the file system refuses.
  bool write(std::string_view rel, std::string_view content) const {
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
    std::filesystem::path p = path(rel);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return false;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
  }

 private:
  std::string root_;
};

inline void ScratchTree::fill(std::string_view input, int max_files) const {
  clear();
  int files = 0;
  for (const auto& [name, content] : sections(input)) {
    if (++files > max_files) break;
    write(name, content);
  }
}

}  // namespace qarn::fuzz
