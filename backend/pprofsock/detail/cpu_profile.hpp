#pragma once
// The CPU profile: the process's own profiler, run for a while and read back.
#include <chrono>
#include <stop_token>
#include <string>

#include "libs/errors/errors.hpp"

namespace qarn::pprofsock::detail {

// When a profile of `seconds` (> 0) begun at `now` ends; a length that the clock cannot reach
// gives time_point::max(), and such a profile ends on its stop alone.
std::chrono::steady_clock::time_point profile_end(std::chrono::steady_clock::time_point now, long long seconds);

// Profiles the whole process until `seconds` have passed or `stop` is requested, and returns the
// profile in gperftools' format. One at a time. The profiler's output stays in memory, in a
// file of its own that no directory names, so no disk, full or not, is written. The error's
// message is the answer's text: "Could not enable CPU profiling: ..." when none could start.
Result<std::string> profile_cpu(long long seconds, std::stop_token stop);

}  // namespace qarn::pprofsock::detail
