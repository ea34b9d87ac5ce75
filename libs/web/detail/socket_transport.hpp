#pragma once
// The engine's own transport: the accepted socket itself.
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/web/web.hpp"

namespace qarn::web::detail {

using Socket = boost::asio::generic::stream_protocol::socket;

// The connected socket of a descriptor, non-blocking, on `loop`; it owns the descriptor.
Socket adopt_socket(int socket, boost::asio::io_context& loop);

class SocketTransport : public Transport {
 public:
  explicit SocketTransport(Socket socket) : socket_(std::move(socket)) {}
  SocketTransport(int socket, boost::asio::io_context& loop) : SocketTransport(adopt_socket(socket, loop)) {}

  int descriptor() const override;
  void read_some(std::span<char> into, Done done) override;
  void write_some(std::span<const char> from, Done done) override;
  std::size_t write_now(std::string_view head, std::string_view body, std::error_code& error) override;
  void wait_readable(Done done) override;
  void cancel() override;
  void shutdown(Done done) override;
  void close() override;

 protected:
  Socket& socket() { return socket_; }

 private:
  mutable Socket socket_;
};

}  // namespace qarn::web::detail
