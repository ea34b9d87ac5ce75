#pragma once
// Reading what `uptime` prints.
#include <chrono>
#include <optional>
#include <string_view>

namespace qarn::systeminfo::detail {

// The six groups: clock time, duration, users, and the three load averages.
inline constexpr std::string_view kUptimePattern =
    R"((\d{2}:\d{2}:\d{2}) up\s+(.+?),\s+(\d+)\s+users?,\s+load average:\s+([\d.]+),\s+([\d.]+),\s+([\d.]+))";

// Nothing when the sum, or its count of seconds, does not fit a signed 64-bit integer.
std::optional<std::chrono::minutes> parseUptimeDuration(std::string_view duration);

}  // namespace qarn::systeminfo::detail
