/*
 * Times each request around the rest of the handler chain and writes one line about it, followed
 * by a numbered line per private error. The line is built after the chain returns, because status
 * and errors are settled there.
 */
#include <chrono>

#include <fmt/format.h>

#include "libs/log/log.hpp"
#include "libs/web/detail/output.hpp"
#include "libs/web/web.hpp"

namespace qarn::web {

namespace {

// "850ns", "12.345µs", "1.5ms", "2.000001s", "1m3.5s": the shortest exact form in the largest unit.
std::string duration_text(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  if (n < 0) n = -n;
  auto in_unit = [](std::int64_t v, std::int64_t unit, int digits, std::string_view suffix) {
    // The remainder is padded with leading zeros before trailing ones are cut: 1050 ns leaves 50,
    // then "050", then "05", giving "1.05µs".
    std::string frac = fmt::format("{:0{}}", v % unit, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{}{}{}{}", v / unit, frac.empty() ? "" : ".", frac, suffix);
  };
  if (n < 1'000) return sign + fmt::format("{}ns", n);
  if (n < 1'000'000) return sign + in_unit(n, 1'000, 3, "µs");
  if (n < 1'000'000'000) return sign + in_unit(n, 1'000'000, 6, "ms");
  constexpr std::int64_t kMinute = 60'000'000'000, kHour = 60 * kMinute;
  std::string out = sign;
  if (n >= kHour) out += fmt::format("{}h", n / kHour);
  // Minutes appear even when zero once there are hours, so exactly one hour reads "1h0m0s".
  if (n >= kMinute) out += fmt::format("{}m", n % kHour / kMinute);
  return out + in_unit(n % kMinute, 1'000'000'000, 9, "s");
}

std::string client_ip(std::string_view remote) {
  // The last colon precedes the port: "[::1]:8080" becomes "[::1]", then "::1" without its
  // brackets.
  auto colon = remote.rfind(':');
  std::string_view host = colon == std::string_view::npos ? remote : remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

Middleware access_log() {
  return [](Context& c, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    auto latency = std::chrono::steady_clock::now() - start;
    const Request& r = c.request();
    std::string path = r.raw_query.empty() ? r.path : r.path + "?" + r.raw_query;
    std::string line = fmt::format("[WEB] {} | {:3} | {:>13} | {:>15} | {:<7} {}\n",
                                   detail::clock_text(std::chrono::system_clock::now()), c.response().status,
                                   duration_text(latency), client_ip(r.remote_address), r.method, log::quote(path));
    int k = 0;
    // Errors join the same string, so a request's lines go out in one call.
    for (const auto& e : c.private_errors()) line += fmt::format("Error #{:02}: {}\n", ++k, e);
    detail::write_out(line);
  };
}

}  // namespace qarn::web
