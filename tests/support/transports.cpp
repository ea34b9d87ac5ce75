/*
 * Supplies the transports that a web::Engine runs its connections on in tests. The engine calls a
 * factory with each accepted socket; the factory wraps it either in a TLS stream or in a plain
 * socket that can be given away. In the second case a handler calls take_connection(), which finds
 * the transport through the request's context, checks its type and releases the descriptor. Since
 * that may happen on a handler's thread while the loop still uses the transport, the calls that
 * can meet it share a mutex.
 */
#include "tests/support/transports.hpp"

#include <fcntl.h>

#include <memory>
#include <mutex>

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "libs/web/detail/socket_transport.hpp"

namespace qarn::testsupport {

namespace asio = boost::asio;
using boost::system::error_code;
using web::detail::Socket;

namespace {

class TlsTransport final : public web::Transport {
 public:
  TlsTransport(int socket, asio::io_context& loop, std::shared_ptr<asio::ssl::context> context)
      : context_(std::move(context)), stream_(web::detail::adopt_socket(socket, loop), *context_) {}

  // Reports the socket under the TLS stream, or -1 once closed, so that a stale descriptor number
  // is not handed out.
  int descriptor() const override {
    return stream_.next_layer().is_open() ? stream_.next_layer().native_handle() : -1;
  }
  // The engine is the server side. Completions without a byte count, here and below, report 0 to
  // fit the shared Done signature.
  void handshake(Done done) override {
    stream_.async_handshake(asio::ssl::stream_base::server, [done = std::move(done)](error_code ec) { done(ec, 0); });
  }
  void read_some(std::span<char> into, Done done) override {
    stream_.async_read_some(asio::buffer(into.data(), into.size()),
                            [done = std::move(done)](error_code ec, std::size_t n) { done(ec, n); });
  }
  void write_some(std::span<const char> from, Done done) override {
    stream_.async_write_some(asio::buffer(from.data(), from.size()),
                             [done = std::move(done)](error_code ec, std::size_t n) { done(ec, n); });
  }
  // Waits on the socket beneath TLS, so readiness means that encrypted bytes or a close have
  // arrived, not that decrypted data is ready.
  void wait_readable(Done done) override {
    stream_.next_layer().async_wait(Socket::wait_read, [done = std::move(done)](error_code ec) { done(ec, 0); });
  }
  // Operations pending on the socket complete with an aborted error, so their done callbacks still
  // run.
  void cancel() override {
    error_code ignored;
    stream_.next_layer().cancel(ignored);
  }
  // close_notify, then the client's own; a client that sends more instead is cut off.
  void shutdown(Done done) override {
    stream_.async_shutdown([done = std::move(done)](error_code ec) { done(ec, 0); });
  }
  void close() override {
    error_code ignored;
    stream_.next_layer().close(ignored);
  }

 private:
  // Declared before stream_, which is built from it and must be destroyed first. Sharing it keeps
  // the certificate loaded while a connection lives.
  std::shared_ptr<asio::ssl::context> context_;
  // Mutable because descriptor() is const while native_handle() is not.
  mutable asio::ssl::stream<Socket> stream_;
};

// A plain socket whose descriptor a handler's thread may take while the loop still holds it.
class TakeableTransport final : public web::detail::SocketTransport {
 public:
  using SocketTransport::SocketTransport;

  Result<int> take() {
    std::lock_guard lock(mutex_);
    error_code ec;
    // release() detaches the socket from the loop, cancels its pending operations and hands over
    // ownership without closing it. Asio may have made it non-blocking, so the flag is cleared
    // next for the caller's plain writes.
    int fd = socket().release(ec);
    if (ec) return fail("web: take connection: " + ec.message());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }

  int descriptor() const override {
    std::lock_guard lock(mutex_);
    return SocketTransport::descriptor();
  }
  void wait_readable(Done done) override {
    std::lock_guard lock(mutex_);
    SocketTransport::wait_readable(std::move(done));
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    SocketTransport::cancel();
  }
  void close() override {
    std::lock_guard lock(mutex_);
    SocketTransport::close();
  }

 private:
  // Keeps take() from releasing the socket in the middle of the four overridden calls above.
  mutable std::mutex mutex_;
};

}  // namespace

Result<int> listen_tls(web::Engine& engine, std::string_view host, int port, const TlsSettings& tls) {
  // Used in error messages only. An IPv6 host gets brackets, so ::1 with port 8443 reads
  // [::1]:8443 and the port stays distinct.
  const std::string where = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                      : fmt::format("{}:{}", host, port);
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  error_code ec;
  // Both files are loaded before the engine listens, so a bad certificate or key leaves no port
  // open.
  if (context->use_certificate_chain_file(tls.certificate_chain_file, ec); ec)
    return fail("listen tls " + where + ": certificate " + tls.certificate_chain_file + ": " + ec.message());
  if (context->use_private_key_file(tls.private_key_file, asio::ssl::context::pem, ec); ec)
    return fail("listen tls " + where + ": key " + tls.private_key_file + ": " + ec.message());
  // The factory outlives this call and therefore holds its own share of the context, which the
  // connections then have in common.
  auto make = [context](int socket, asio::io_context& loop) -> std::unique_ptr<web::Transport> {
    return std::make_unique<TlsTransport>(socket, loop, context);
  };
  return engine.listen(host, port, std::move(make), "HTTPS");
}

web::TransportFactory takeable_sockets() {
  return [](int socket, asio::io_context& loop) -> std::unique_ptr<web::Transport> {
    return std::make_unique<TakeableTransport>(socket, loop);
  };
}

Result<int> take_connection(web::Context& c) {
  web::Transport* transport = c.transport();
  if (transport == nullptr) return fail("web: no connection to take");
  // Tested first to give a precise reason: the session keys live in the TLS stream, so the bare
  // descriptor would be of no use to a handler.
  if (dynamic_cast<TlsTransport*>(transport) != nullptr) return fail("web: a TLS connection cannot be taken over");
  auto* takeable = dynamic_cast<TakeableTransport*>(transport);
  if (takeable == nullptr) return fail("web: this listener's connections cannot be taken over");
  return takeable->take();
}

}  // namespace qarn::testsupport
