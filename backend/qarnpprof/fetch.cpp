#include "backend/qarnpprof/fetch.hpp"

#include <optional>

namespace qarn::qarnpprof::detail {
namespace {

constexpr int kMaxRedirects = 10;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Failure before_head(const Url& url, std::string_view reason) {
  return Failure{.error = Error("Get \"" + url.text + "\": " + std::string(reason))};
}

}  // namespace

std::vector<web::Header> forwardable(const std::vector<web::Header>& headers) {
  std::vector<web::Header> out;
  for (const auto& h : headers) {
    if (same_name(h.name, "Host") || same_name(h.name, "Content-Length") || is_hop_by_hop(h.name)) continue;
    out.push_back(h);
  }
  return out;
}

expected<void, Failure> fetch(const Fetch& request, const Receiver& receiver) {
  const std::vector<web::Header> passed = forwardable(request.caller_headers);
  Url url = request.url;
  for (int redirects = 0;; ++redirects) {
    if (url.scheme != "http" && url.scheme != "https")
      return unexpected(before_head(url, "unsupported protocol scheme \"" + url.scheme + "\""));
    if (redirects > kMaxRedirects) return unexpected(before_head(url, "stopped after 10 redirects"));

    std::optional<std::string> location;
    Receiver step{
        .head =
            [&](const Head& head) -> Result<void> {
              if (auto where = head.header("Location"); is_redirect(head.status) && !where.empty()) {
                location = std::move(where);
                return {};
              }
              return receiver.head ? receiver.head(head) : Result<void>{};
            },
        .body = [&](std::string_view chunk) -> Result<void> {
          if (location || !receiver.body) return {};
          return receiver.body(chunk);
        },
    };
    Exchange exchange{
        .url = url.text,
        .headers = same_origin(url, request.header_origin) ? passed : std::vector<web::Header>{},
        .ca_file = request.ca_file,
    };
    auto done = perform(exchange, step);
    if (!done) {
      Failure failure = std::move(done.error());
      // Until the final head arrives, every failure is one of sending.
      if (location) failure.head_received = false;
      if (!failure.head_received && !failure.by_receiver) failure = before_head(url, failure.error.message());
      return unexpected(std::move(failure));
    }
    if (!location) return {};
    auto next = resolve_url(url, *location);
    if (!next) return unexpected(before_head(url, "failed to parse Location header \"" + *location + "\": " +
                                                           next.error().message()));
    url = std::move(*next);
  }
}

}  // namespace qarn::qarnpprof::detail
