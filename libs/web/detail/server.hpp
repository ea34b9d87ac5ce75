#pragma once
// The HTTP/1 server under the engine: listeners and connections spread over the event loops of
// a LoopSet (detail/loop_set.hpp). A complete request is dispatched on the thread that read it; the
// connection's send() hands the answer over without blocking and the loop writes the rest.
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "libs/errors/errors.hpp"
#include "libs/web/web.hpp"

namespace qarn::web::detail {

// Where one request's answer goes.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Hands the answer over; fails with the write error when the client connection is found broken.
  virtual Result<void> send(const Request& request, const Response& response) = 0;
  // Hands the client's socket to the caller (see Context::take_connection); send() is then
  // ignored and the engine forgets the connection.
  virtual Result<int> take_socket() = 0;
  // Requested when the client goes while the request's handler runs.
  virtual std::stop_token cancellation() const { return {}; }
};

class Server {
 public:
  // Runs for every request, on a loop thread that may block in it; it calls exchange.send() at
  // most once.
  using Dispatch = std::function<void(Request&& request, Exchange& exchange)>;

  Server(Dispatch dispatch, const Limits& limits);
  // Stops listening, waits for running handlers, then closes every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Plain HTTP; listeners of other kinds go through listen_tcp() of connection.hpp.
  Result<int> listen_tcp(std::string_view host, int port);
  Result<void> listen_unix(std::string_view path);
  Result<void> serve();
  void stop();

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qarn::web::detail
