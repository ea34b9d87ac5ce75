#pragma once
// One echo to any host, for the route and its tests.
#include <chrono>
#include <cstdint>
#include <string>

namespace qarn::pinger::detail {

// One echo to host; 0 when the name does not resolve, the socket cannot be opened or no reply
// came within the time-out.
std::int64_t ping_host(const std::string& host, std::chrono::milliseconds timeout);

}  // namespace qarn::pinger::detail
