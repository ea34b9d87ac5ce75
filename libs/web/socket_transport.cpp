/*
 * Carries a connection's bytes over a plain stream socket, TCP or Unix alike. The asynchronous
 * calls report through a Done callback on the socket's loop, and their buffers must stay alive
 * until it runs. write_now() instead writes from within the call and depends on the socket being
 * non-blocking.
 */
#include "libs/web/detail/socket_transport.hpp"

#include <sys/socket.h>

#include <array>

namespace qarn::web {

// A transport without a direct write takes no bytes and sets no error, so the caller still has
// everything to send.
std::size_t Transport::write_now(std::string_view, std::string_view, std::error_code&) { return 0; }

namespace detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The descriptor's own family and protocol, which the generic socket keeps.
asio::generic::stream_protocol protocol_of(int socket) {
  int family = AF_UNSPEC;
  int protocol = 0;
  socklen_t size = sizeof family;
  ::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &family, &size);
  // getsockopt() writes to size, so it is set anew for the second call.
  size = sizeof protocol;
  ::getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
  return {family, protocol};
}

}  // namespace

// The returned Socket owns the descriptor and closes it when destroyed.
Socket adopt_socket(int socket, asio::io_context& loop) {
  Socket adopted(loop, protocol_of(socket), socket);
  error_code ignored;
  adopted.non_blocking(true, ignored);
  return adopted;
}

int SocketTransport::descriptor() const { return socket_.is_open() ? socket_.native_handle() : -1; }

void SocketTransport::read_some(std::span<char> into, Done done) {
  socket_.async_read_some(asio::buffer(into.data(), into.size()),
                          [done = std::move(done)](error_code ec, std::size_t n) { done(ec, n); });
}

void SocketTransport::write_some(std::span<const char> from, Done done) {
  socket_.async_write_some(asio::buffer(from.data(), from.size()),
                           [done = std::move(done)](error_code ec, std::size_t n) { done(ec, n); });
}

// Returns how much of head and body together went out, even when it stops early. A full send
// buffer ends the loop without an error.
std::size_t SocketTransport::write_now(std::string_view head, std::string_view body, std::error_code& error) {
  std::array<std::string_view, 2> rest{head, body};
  std::size_t total = 0;
  while (!rest[0].empty() || !rest[1].empty()) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(rest[0].data(), rest[0].size()),
                                              asio::buffer(rest[1].data(), rest[1].size())};
    error_code ec;
    std::size_t n = socket_.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      error = ec;
      break;
    }
    total += n;
    // With a head of 100 bytes, a body of 50 and n = 120, the head is used up and 30 bytes of body
    // remain.
    std::size_t from_first = std::min(n, rest[0].size());
    rest[0].remove_prefix(from_first);
    rest[1].remove_prefix(n - from_first);
  }
  return total;
}

void SocketTransport::wait_readable(Done done) {
  // Nothing is read here: the bytes stay in the socket for read_some(), so the count is 0.
  socket_.async_wait(Socket::wait_read, [done = std::move(done)](error_code ec) { done(ec, 0); });
}

void SocketTransport::cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

void SocketTransport::shutdown(Done done) {
  error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  // Runs before shutdown() returns, unlike the callbacks of the asynchronous calls. The receiving
  // side stays open.
  done(ec, 0);
}

void SocketTransport::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace detail
}  // namespace qarn::web
