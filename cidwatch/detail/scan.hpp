#pragma once
// One scan pass and the parsing of control-group files beneath it.
#include <string>
#include <string_view>
#include <vector>

#include "cidwatch/cidwatch.hpp"
#include "libs/concurrent/concurrent.hpp"
#include "libs/errors/errors.hpp"

namespace qarn::cidwatch::detail {

// True when every character is one of 0-9 (so also for the empty text; a non-ASCII digit is not).
bool isNumeric(std::string_view s);

// The elements that contain "-", in their order.
std::vector<std::string_view> filterMinus(const std::vector<std::string_view>& arr);

// The container id named in one control-group file: the first line with a segment
// "<kind>-<id>.scope" (leftmost segment first) gives <id>; empty when no line has one. Fails when
// the file cannot be opened or read, or holds a line longer than 64 KiB before any hit.
Result<std::string> extractContainerID(const std::string& cgroup_path);

// One pass over the process directories under root, adding each pair found to containerMap.
// Only numeric directory names are read (not symbolic links such as "self"); a process whose
// file cannot be read or names no container is left out. A large table is read on the pool.
Result<void> ReadAndStoreContainerIDs(const std::string& root, ContainerMap& container_map,
                                      concurrent::WorkerPool& pool);

// A pass into a fresh map, published when it succeeds; a failed pass keeps the previous map.
Result<void> scan_once(const std::string& root, ProcessMap& processMap, concurrent::WorkerPool& pool);

}  // namespace qarn::cidwatch::detail
