#pragma once
// The page's outbound requests: a GET the way the page fetches (redirects followed, the caller's
// header fields passed on only to the platform's own address), and the texts of their failures.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/http/http.hpp"
#include "libs/web/web.hpp"

namespace qarn::qarnpprof::detail {

// Every request of the page waits 30 s at most for a connection, and gives up on an answer that
// stays silent for 10 minutes; otherwise there is no time limit (a CPU profile takes its seconds
// to come).
inline constexpr http::Deadlines kDeadlines{.connect = std::chrono::seconds(30), .idle = std::chrono::minutes(10)};

struct Fetch {
  http::Url url{};
  std::vector<web::Header> caller_headers{};  // the incoming request's fields, all of them
  http::Url header_origin{};                  // the only scheme, host and port that sees them
  std::string ca_file{};
  std::stop_token stop{};  // the caller's cancellation
};

// Follows up to 10 redirects. At every step the caller's fields (but Host, the framing and the
// hop-by-hop ones) go out only when that step's address has the origin of `header_origin`.
// Nothing is sent before the first read; the connection is the client's.
http::Transfer fetch(http::Client& client, const Fetch& fetch);

// A failure as the platform's client reports it: before the answer's head
//   Get "https://box/x": <reason>
// and after it the reason alone.
Error fetch_error(const http::Failure& failure);
// The reason alone.
std::string failure_reason(const http::Failure& failure);

// The caller's fields that may travel on to another server.
std::vector<http::Header> forwardable(const std::vector<web::Header>& headers);

}  // namespace qarn::qarnpprof::detail
