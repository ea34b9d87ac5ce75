#pragma once
// Small file and JSON utilities shared by the lab's modules.
#include <string>

#include <boost/json/value.hpp>

#include "libs/errors/errors.hpp"
#include "libs/log/log.hpp"

namespace qarn::tolqutils {

// Creates baseDir and its missing parents (mode 0755 before the umask) unless it already is a
// directory. A path that exists as something else yields the creation's error.
Result<void> EnsureDir(const std::string& base_dir);

// EnsureDir of the directory that holds fpath ("." for a bare name).
Result<void> EnsureBaseDir(const std::string& fpath);

// Decodes the first JSON value of the file into obj; what follows that value is ignored.
Result<void> FileToJSON(const std::string& p, boost::json::value& obj);

// The named structured logger of one subsystem (error level only by default).
log::Named Logger(std::string system);

// The directory part of a path, cleaned: "/a/b" -> "/a", "a" -> ".", "/a" -> "/".
std::string dir_of(const std::string& path);

}  // namespace qarn::tolqutils
