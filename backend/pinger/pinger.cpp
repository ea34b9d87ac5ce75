#include "backend/pinger/pinger.hpp"
#include "backend/pinger/detail/ping.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include <oping.h>

#include "libs/errors/errors.hpp"
#include "libs/log/log.hpp"

namespace qarn::pinger {
namespace detail {

namespace {

// The first IPv4 address of a name, by the system's resolver.
Result<std::string> resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return fail("lookup " + host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  char text[INET_ADDRSTRLEN] = {};
  const auto* addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (!::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text)) return fail("lookup " + host + ": no address");
  return std::string(text);
}

}  // namespace

std::int64_t ping_host(const std::string& host, std::chrono::milliseconds timeout) {
  auto address = resolve_ipv4(host);
  if (!address) {
    log::info("Error creating pinger: " + address.error().message() + "\n");
    return 0;
  }
  std::unique_ptr<pingobj_t, decltype(&ping_destroy)> obj(ping_construct(), &ping_destroy);
  if (!obj) {
    log::info("Error creating pinger: out of memory\n");
    return 0;
  }
  int family = AF_INET;
  double seconds = std::chrono::duration<double>(timeout).count();
  ping_setopt(obj.get(), PING_OPT_AF, &family);
  ping_setopt(obj.get(), PING_OPT_TIMEOUT, &seconds);
  // Adding the address opens the raw socket; without the permission for it the run fails at
  // once instead of waiting for the time-out. One echo: ping_send returns at the reply or when
  // the time-out runs out.
  if (ping_host_add(obj.get(), address->c_str()) != 0 || ping_send(obj.get()) < 0) {
    log::info(std::string("Failed to ping: ") + ping_get_error(obj.get()) + "\n");
    return 0;
  }
  double max_ms = 0;
  for (auto* it = ping_iterator_get(obj.get()); it; it = ping_iterator_next(it)) {
    double latency_ms = -1;
    std::size_t len = sizeof latency_ms;
    if (ping_iterator_get_info(it, PING_INFO_LATENCY, &latency_ms, &len) == 0 && latency_ms > max_ms)
      max_ms = latency_ms;
  }
  return std::llround(max_ms * 1e6);
}

}  // namespace detail

std::int64_t PingGateway() { return detail::ping_host("_gateway", std::chrono::seconds(5)); }

void RegisterPing(web::Engine& engine) {
  engine.get("/ping", [](web::Context& c) {
    std::map<std::string, std::int64_t> answer{{"latency", PingGateway()}};
    c.json(200, answer);
  });
}

}  // namespace qarn::pinger
