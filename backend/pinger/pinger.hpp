#pragma once
// GET "/ping": the round-trip time of one ICMP echo to the default gateway.
#include <chrono>
#include <cstdint>
#include <string>

#include "libs/web/web.hpp"

namespace qarn::pinger {

// Mounts GET "/ping", answering {"latency": nanoseconds}, 0 without a reply.
void RegisterPing(web::Engine& engine);

// One echo to "_gateway" over a raw IPv4 socket, waiting at most 5 s; 0 when no reply came.
std::int64_t PingGateway();

namespace detail {
// One echo to host; 0 when the name does not resolve, the socket cannot be opened or no reply
// came within the time-out.
std::int64_t pingHost(const std::string& host, std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace qarn::pinger
