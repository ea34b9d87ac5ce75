// GET "/cidwatch": cidwatch's answer passed on as it stands.
#include <fmt/format.h>

#include "backend/containers/containers.hpp"
#include "backend/containers/detail/relay.hpp"
#include "libs/http/http.hpp"

namespace qarn::containers {

std::string cidwatch_url(std::string_view host) { return fmt::format("http://{}:{}/", host, kCidwatchPort); }

void detail::relay_cidwatch(web::Context& c, http::Client& client, const std::string& url) {
  http::Transfer reply(client, http::Request{
      .url = url,
      .deadlines = {.connect = kCidwatchConnectTimeout, .total = kCidwatchTimeout},
      .stop = c.cancellation(),
  });
  auto done = reply.await_end();
  if (!done && !done.error().head_received) {
    c.text(500, fmt::format("GET {}: {}", url, done.error().message()));
    return;
  }
  // Whatever cidwatch answered, and however far its body came.
  c.data(200, "application/json", std::move(reply.body()));
}

}  // namespace qarn::containers
