/*
 * Turns a page's fetch into a transfer of the HTTP client, filtering the caller's header fields on
 * the way out and wording the failures that come back.
 */
#include "backend/qarnpprof/detail/fetch.hpp"

#include "libs/text/text.hpp"

namespace qarn::qarnpprof::detail {

std::vector<http::Header> forwardable(const std::vector<web::Header>& headers) {
  std::vector<http::Header> out;
  for (const auto& h : headers) {
    // These fields describe the caller's own connection and message; the new request has its own
    // address and no body, so passing them on would contradict it.
    if (text::iequals(h.name, "Host") || text::iequals(h.name, "Content-Length") || http::is_hop_by_hop(h.name))
      continue;
    // Order and repeated names are kept: two Accept fields stay two.
    out.push_back({h.name, h.value});
  }
  return out;
}

http::Transfer fetch(http::Client& client, const Fetch& request) {
  return http::Transfer(client, http::Request{
      .url = request.url.text,
      .headers = forwardable(request.caller_headers),
      .headers_origin = request.header_origin,
      .deadlines = kDeadlines,
      .max_redirects = 10,
      .ca_file = request.ca_file,
      .stop = request.stop,
  });
}

std::string failure_reason(const http::Failure& failure) {
  // A head cut short before its blank line: libcurl gives up on such answers itself.
  if (failure.kind == http::Failure::Kind::kNoAnswer) return "malformed HTTP response";
  return failure.message();
}

Error fetch_error(const http::Failure& failure) {
  if (failure.head_received) return Error(failure_reason(failure));
  return Error("Get \"" + failure.url + "\": " + failure_reason(failure));
}

}  // namespace qarn::qarnpprof::detail
