// The TLS listener, apart from the rest of the engine so that only the programs that serve TLS
// link and load OpenSSL.
#include <boost/asio/ssl.hpp>

#include "libs/web/detail/connection.hpp"
#include "libs/web/web.hpp"

namespace qarn::web {
namespace detail {

using TlsStream = asio::ssl::stream<Socket>;

template <>
struct StreamOps<TlsStream> {
  static constexpr bool kTls = true;
  static Socket& socket(TlsStream& stream) { return stream.next_layer(); }
  template <class Done>
  static void handshake(TlsStream& stream, Done&& done) {
    stream.async_handshake(asio::ssl::stream_base::server, std::forward<Done>(done));
  }
  template <class Done>
  static void shutdown(TlsStream& stream, Done&& done) {
    stream.async_shutdown(std::forward<Done>(done));
  }
};

}  // namespace detail

Result<int> Engine::listen_tls(std::string_view host, int port, const TlsSettings& tls) {
  namespace asio = boost::asio;
  debug_line(fmt::format("Listening and serving HTTPS on {}:{}", host, port));
  const std::string where = detail::host_port(host, port);
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  detail::error_code ec;
  if (context->use_certificate_chain_file(tls.certificate_chain_file, ec); ec)
    return fail("listen tls " + where + ": certificate " + tls.certificate_chain_file + ": " + ec.message());
  if (context->use_private_key_file(tls.private_key_file, asio::ssl::context::pem, ec); ec)
    return fail("listen tls " + where + ": key " + tls.private_key_file + ": " + ec.message());
  // Every connection of this listener speaks TLS; the context outlives them (kept by the server).
  auto start = [context = context.get()](detail::Server::State& server, detail::LoopSet::Loop& loop,
                                         std::string remote, detail::Socket socket) {
    detail::start_connection<detail::TlsStream>(server, loop, std::move(remote), std::move(socket), *context);
  };
  return detail::listen_tcp(server().state(), host, port, start, std::move(context));
}

}  // namespace qarn::web
