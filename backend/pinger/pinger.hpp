#pragma once
// GET "/ping": the round-trip time of one ICMP echo to the default gateway.
#include <cstdint>

#include "libs/web/web.hpp"

namespace qarn::pinger {

// Mounts GET "/ping", answering {"latency": nanoseconds}, 0 without a reply.
void RegisterPing(web::Engine& engine);

// One echo to "_gateway" over a raw IPv4 socket, waiting at most 5 s; 0 when no reply came.
std::int64_t PingGateway();

}  // namespace qarn::pinger
