#pragma once
// The HTTP/1 server under the engine: listeners, connections, I/O threads and the worker pool.
// Requests are read asynchronously on I/O threads (one event loop each); each complete request
// is handed to a worker together with its connection, whose send() writes the answer there.
#include <functional>
#include <memory>
#include <string_view>

#include "libs/errors/errors.hpp"
#include "libs/web/web.hpp"

namespace qarn::web::detail {

// Where one request's answer goes.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Writes the answer; fails with the write error when the client connection is broken.
  virtual Result<void> send(const Request& request, const Response& response) = 0;
};

class Server {
 public:
  // Runs on a worker thread for every request; it calls exchange.send() at most once.
  using Dispatch = std::function<void(Request&& request, Exchange& exchange)>;

  explicit Server(Dispatch dispatch);
  // Stops listening, waits for running handlers, then closes every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Result<int> listen_tcp(std::string_view host, int port);
  Result<void> listen_unix(std::string_view path);
  Result<void> serve();
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qarn::web::detail
