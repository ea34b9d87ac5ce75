#pragma once
// A GET the way the page fetches: redirects followed, the caller's header fields passed on only
// to the platform's own address.
#include <string>
#include <vector>

#include "backend/qarnpprof/http_client.hpp"

namespace qarn::qarnpprof::detail {

struct Fetch {
  Url url{};
  std::vector<web::Header> caller_headers{};  // the incoming request's fields, all of them
  Url header_origin{};                        // the only scheme, host and port that sees them
  std::string ca_file{};
};

// Follows up to 10 redirects. At every step the caller's fields (but Host, the framing and the
// hop-by-hop ones) go out only when that step's address has the origin of `header_origin`.
// A failure before the answer's head reads as the platform's client reports it:
//   Get "https://box/x": <reason>
expected<void, Failure> fetch(const Fetch& fetch, const Receiver& receiver);

// The caller's fields that may travel on to another server.
std::vector<web::Header> forwardable(const std::vector<web::Header>& headers);

}  // namespace qarn::qarnpprof::detail
