/*
 * Turns files and directories into strings for the parsers of this library and supplies their
 * small text and ratio helpers. A file that cannot be read comes back as an error naming the path
 * and the system's reason, while a directory that cannot be opened gives an empty list. Nothing is
 * kept between calls.
 */
#include "libs/hoststat/detail/read.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qarn::hoststat::detail {

Result<std::string> read_file(const std::string& path, ReadEnd end) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  // Kernel reports give no size up front; most fit the first read.
  std::string out(4096, '\0');
  std::size_t used = 0;
  for (;;) {
    // Doubling when full keeps room for the next read; a request for zero bytes would return 0 and
    // pass for the end.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // Compared before used grows, because the test is against the space offered to this read.
    bool whole = end == ReadEnd::kShortRead && static_cast<std::size_t>(n) < out.size() - used;
    used += static_cast<std::size_t>(n);
    if (whole) break;
  }
  ::close(fd);
  out.resize(used);
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> entries(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
        name != "." && name != "..")
      out.emplace_back(name);
  }
  ::closedir(d);
  // readdir() promises no order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

Error parse_error(const std::string& path, std::string_view what) {
  return Error("parse " + path + ": " + std::string(what));
}

double percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace qarn::hoststat::detail
