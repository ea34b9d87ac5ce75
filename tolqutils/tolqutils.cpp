/*
 * Creates missing directories and loads JSON files, reporting failures through Result.
 * EnsureBaseDir reduces a file path with dir_of and hands it to EnsureDir, whose recursive worker
 * uses dir_of again to climb to an existing ancestor. Failed system calls go through os_error, so
 * their messages read "operation path: reason".
 */
#include "tolqutils/tolqutils.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "libs/json/json.hpp"

namespace qarn::tolqutils {
namespace {

Error os_error(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Lexical clean: no empty or "." elements, ".." resolved where it can be, no trailing slash.
std::string clean(const std::string& path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      // At the root a ".." is dropped, while a relative path keeps a leading one: "/../" becomes
      // "/", but "../" becomes "..".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: a parent that appears concurrently is fine; an existing non-directory is not.
Result<void> make_all(const std::string& path) {
  if (is_dir(path)) return {};
  const std::string parent = dir_of(path);
  // dir_of returns "/" and "." unchanged, so this comparison ends the recursion.
  if (parent != path) {
    if (auto r = make_all(parent); !r) return r;
  }
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  // Saved first, because the stat in is_dir can overwrite errno.
  const int err = errno;
  // Also covers a trailing slash: for "a/b/" the parent is "a/b", so the recursion has already
  // made the directory.
  if (err == EEXIST && is_dir(path)) return {};
  return fail(os_error("mkdir", path, err == EEXIST ? ENOTDIR : err));
}

}  // namespace

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash stays in the substring: "/a" gives "/", where an empty string would be cleaned to
  // ".".
  return clean(path.substr(0, slash + 1));
}

Result<void> EnsureDir(const std::string& base_dir) {
  if (is_dir(base_dir)) return {};
  return make_all(base_dir);
}

Result<void> EnsureBaseDir(const std::string& fpath) { return EnsureDir(dir_of(fpath)); }

Result<void> FileToJSON(const std::string& p, boost::json::value& obj) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(p.c_str(), "rb"), std::fclose);
  if (!file) return fail(os_error("open", p, errno));
  std::string content;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) content.append(buf, n);
  if (std::ferror(file.get())) return fail(os_error("read", p, errno));
  auto parsed = json::parse(content);
  if (!parsed) return fail(parsed.error());
  // Assigned only after parsing succeeds, so a failed call leaves the caller's value untouched.
  obj = std::move(*parsed);
  return {};
}

log::Named Logger(std::string system) { return log::Named(std::move(system)); }

}  // namespace qarn::tolqutils
