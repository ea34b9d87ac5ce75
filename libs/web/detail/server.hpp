#pragma once
// The HTTP/1 server under the engine: listeners whose accepted sockets become connections
// (detail/connection.hpp) spread over the event loops of a LoopSet. A complete request is
// dispatched on the thread that read it; the connection's send() hands the answer over without
// blocking and the loop writes the rest.
#include <memory>
#include <string_view>

#include "libs/errors/errors.hpp"
#include "libs/web/detail/exchange.hpp"
#include "libs/web/web.hpp"

namespace qarn::web::detail {

class Server {
 public:
  Server(Dispatch dispatch, const Limits& limits);
  // Stops listening, waits for running handlers, then closes every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Without a factory, connections use the accepted socket itself.
  Result<int> listen_tcp(std::string_view host, int port, TransportFactory factory);
  Result<void> listen_unix(std::string_view path, TransportFactory factory);
  Result<void> serve();
  void stop();

  struct State;  // defined in server.cpp

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qarn::web::detail
