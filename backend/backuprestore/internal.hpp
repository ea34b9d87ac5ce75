#pragma once
// Inside the module: the pure steps behind the commands, for its own files, tests and fuzzers.
#include <string>
#include <string_view>

#include "backend/backuprestore/backuprestore.hpp"

namespace qarn::backuprestore::detail {

// What `btrfs --format json qgroup show` printed: the whole output must be one JSON value.
Result<QGroupShowResult> parseQGroupShow(std::string_view output);

// A subvolume path that btrfs reported, below the mount point. Refused when it is empty or
// holds "." or ".." elements: the deletion must stay on this disk and below its top level.
Result<std::string> subvolume_below(const std::string& point, std::string_view group_path);

}  // namespace qarn::backuprestore::detail
