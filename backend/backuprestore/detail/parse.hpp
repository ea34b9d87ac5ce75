#pragma once
// Reading what the tools print and the names the backup feature gives its entries.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backuprestore/detail/records.hpp"

namespace qarn::backuprestore::detail {

// "YYYYMMDDThhmm" in UTC, or "invalid time format, expected YYYYMMDDThhmm" / the time parser's error.
Result<std::chrono::sys_seconds> parseBtrbkDate(std::string_view text);
// The "Device size" and "Device allocated" figures of `btrfs filesystem usage --raw`, or
// "failed to parse size and used values" unless both are non-zero.
Result<BtrfsUsage> parseSimpleUsage(std::string_view output, std::string_view path);
// An unsigned decimal with "," ignored; 0 when it does not parse.
std::uint64_t parseSize(std::string_view text);
// The savepoint name of a configuration entry: between its first "." and the next "." or the
// end ("a.20240102T0304_1.json" -> "20240102T0304_1"); nothing when the name holds no ".".
std::optional<std::string> savepoint_name(std::string_view entry);

// What `btrfs --format json qgroup show` printed: the whole output must be one JSON value.
Result<QGroupShowResult> parse_qgroup_show(std::string_view output);

// A subvolume path that btrfs reported, below the mount point. Refused when it is empty or
// holds "." or ".." elements: the deletion must stay on this disk and below its top level.
Result<std::string> subvolume_below(const std::string& point, std::string_view group_path);

}  // namespace qarn::backuprestore::detail
