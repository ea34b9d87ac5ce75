#pragma once
// Where one request's answer goes, and how the server hands a request to the engine.
#include <functional>
#include <stop_token>

#include "libs/errors/errors.hpp"
#include "libs/web/web.hpp"

namespace qarn::web::detail {

class Exchange {
 public:
  virtual ~Exchange() = default;
  // Hands the answer over; fails with the write error when the client connection is found broken.
  virtual Result<void> send(const Request& request, const Response& response) = 0;
  virtual Transport* transport() = 0;
  // Requested when the client goes while the request's handler runs.
  virtual std::stop_token cancellation() const { return {}; }
};

// Runs for every request, on a loop thread that may block in it; it calls exchange.send() at
// most once.
using Dispatch = std::function<void(Request&& request, Exchange& exchange)>;

}  // namespace qarn::web::detail
