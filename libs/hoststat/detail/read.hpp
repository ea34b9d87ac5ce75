#pragma once
// Small readers of the kernel's text reports, private to hoststat.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.hpp"

namespace qarn::hoststat::detail {

// Where the reading of a file may stop.
enum class ReadEnd {
  kEmptyRead,  // at a read that gives nothing: for any file
  // At the first read that gives less than asked. Only for the kernel's reports that are built
  // whole at the first read (a process's stat, statm, io and cmdline), where it saves a call per
  // file; a report of several records may give less before its end.
  kShortRead,
};

// The whole file; the error names the path and the system's reason.
Result<std::string> read_file(const std::string& path, ReadEnd end = ReadEnd::kEmptyRead);

std::string_view trim(std::string_view s);

// Entry names of a directory that begin with prefix and end with suffix, sorted lexically.
// A directory that cannot be opened gives none.
std::vector<std::string> entries(const std::string& dir, std::string_view prefix, std::string_view suffix);

template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Splits at runs of blanks and tabs, calling f for each field.
template <class F>
void for_each_field(std::string_view line, F&& f) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) f(line.substr(i, j - i));
    i = j;
  }
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

Error parse_error(const std::string& path, std::string_view what);

// part of whole in percent; 0 for an empty whole.
double percent(std::uint64_t part, std::uint64_t whole);

}  // namespace qarn::hoststat::detail
