/*
 * Drives a server from the client's side over TCP, TLS or a Unix socket, and runs an engine on its
 * own thread for tests to talk to. A Client connects in its constructor, adds TLS if asked, and
 * then sends well-formed requests or raw bytes over whichever stream it has. Bytes read beyond one
 * reply stay in a buffer that later reads begin with. On the server side, an engine is bound first
 * and served afterwards, so the port is known before a test connects; destroying the wrapper stops
 * the engine and joins its thread.
 */
#include "tests/support/web_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/temp_dir.hpp"

namespace qarn::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

struct Client::Impl {
  asio::io_context io;
  // The generic protocol lets one socket type carry both TCP and Unix connections.
  asio::generic::stream_protocol::socket socket{io};
  beast::flat_buffer buffer;
  std::optional<asio::ssl::context> tls_context;
  // Refers to socket and uses tls_context, so it is declared after both and destroyed before them.
  std::optional<asio::ssl::stream<asio::generic::stream_protocol::socket&>> tls;

  // Needs a connected socket. These calls take no error code, so an unreadable CA file or a
  // certificate that ca_file does not vouch for throws.
  void handshake(const Trust& trust) {
    tls_context.emplace(asio::ssl::context::tls_client);
    tls_context->load_verify_file(trust.ca_file);
    tls_context->set_verify_mode(asio::ssl::verify_peer);
    tls.emplace(socket, *tls_context);
    tls->handshake(asio::ssl::stream_base::client);
  }

  // Runs f on the TLS stream when there is one, else on the socket.
  template <class F>
  decltype(auto) on_stream(F&& f) {
    // The two streams have different types, so f must be a generic callable, and it must return
    // the same type for both.
    if (tls) return f(*tls);
    return f(socket);
  }

  // Hands what is buffered, then every chunk read, to take until the server closes.
  template <class Take>
  void read_until_close(Take&& take) {
    // An earlier read_reply() may have read past its message. Those bytes were received first, so
    // they are handed over first.
    const auto buffered = buffer.cdata();
    take(std::string_view(static_cast<const char*>(buffered.data()), buffered.size()));
    buffer.clear();
    char chunk[64 << 10];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = on_stream([&](auto& s) { return s.read_some(asio::buffer(chunk), ec); });
      // On an error n is 0, so the last call passes an empty piece. Any error ends the loop, not
      // just a clean close.
      take(std::string_view(chunk, n));
      if (ec) return;
    }
  }

  // A test that hangs on a broken server fails instead.
  void bound_reads() {
    timeval tv{60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
};

Client::Client(int port) : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  // Connecting also opens the socket, so the option set by bound_reads() has to come after it. A
  // port nobody listens on throws here.
  impl_->socket.connect(asio::generic::stream_protocol::endpoint(ep));
  impl_->bound_reads();
}

Client::Client(int port, const Trust& tls) : Client(port) { impl_->handshake(tls); }

Client::Client(int port, Transport transport) : Client(port) {
  // The shared test certificate is self-signed, so its own file serves as the authority to trust.
  if (transport == Transport::kTls) impl_->handshake(Trust{process_test_certificate().certificate_chain_file});
}

Client::Client(const std::string& socket_path) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(socket_path)));
  impl_->bound_reads();
}

Client::~Client() = default;

Reply Client::request(std::string_view method, std::string_view target, std::string_view body,
                      const std::vector<web::Header>& headers) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "test");
  // set() replaces, so a caller can override Host, and of two headers with one name the last
  // remains.
  for (const auto& h : headers) req.set(h.name, h.value);
  req.body() = std::string(body);
  // An empty POST still gets Content-Length: 0, while a GET without a body gets no length. Coming
  // after the caller's headers, this replaces a Content-Length given there.
  if (!body.empty() || method == "POST") req.prepare_payload();
  impl_->on_stream([&](auto& s) { bhttp::write(s, req); });
  return read_reply(method == "HEAD");
}

void Client::send_raw(std::string_view bytes) {
  impl_->on_stream([&](auto& s) { asio::write(s, asio::buffer(bytes.data(), bytes.size())); });
}

Reply Client::read_reply(bool to_head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // A reply to HEAD may announce a length but carries no body; without this the parser would wait
  // for one. It must be set before parsing starts.
  parser.skip(to_head);
  // Raises Beast's default limit to 64 MiB; a larger body throws.
  parser.body_limit(64 << 20);
  impl_->on_stream([&](auto& s) { bhttp::read(s, impl_->buffer, parser); });
  auto& res = parser.get();
  Reply reply;
  reply.status = static_cast<int>(res.result_int());
  // Repeated headers stay separate entries, in the order the parser holds them.
  for (const auto& f : res) reply.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  reply.body = res.body();
  return reply;
}

// Blocks until a byte, a close or an error arrives. A byte means the connection is still open, and
// it is consumed. A TLS server that closes without close_notify shows up as stream_truncated and
// counts as closed.
bool Client::server_closed() {
  char c;
  boost::system::error_code ec;
  impl_->on_stream([&](auto& s) { s.read_some(asio::buffer(&c, 1), ec); });
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
}

// Counts without storing, so a very large answer costs no more memory than one chunk.
std::size_t Client::drain() {
  std::size_t total = 0;
  impl_->read_until_close([&](std::string_view bytes) { total += bytes.size(); });
  return total;
}

std::string Client::read_to_close() {
  std::string all;
  impl_->read_until_close([&](std::string_view bytes) { all.append(bytes); });
  return all;
}

void Client::reset() {
  // Lingering for zero seconds makes the close send a TCP reset instead of an orderly end, so it
  // must be set before closing.
  linger l{1, 0};
  ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  impl_->socket.close();
}

void Client::close() {
  if (impl_->tls) ::SSL_shutdown(impl_->tls->native_handle());
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

ServedEngine::ServedEngine(web::Engine& engine, Result<int> bound) : engine_(engine) {
  // Throws before the thread exists, so a failed listen leaves nothing to join.
  if (!bound) throw std::runtime_error(bound.error().message());
  port_ = *bound;
  thread_ = std::thread([this] { (void)engine_.serve(); });
}

ServedEngine::~ServedEngine() {
  // serve() has to be told to return before the join, which would otherwise wait forever. The
  // engine is held by reference and must still be alive here.
  engine_.stop();
  thread_.join();
}

TlsServer::TlsServer(web::Engine& engine, const TestCa& ca)
    : ServedEngine(engine, listen_tls(engine, "127.0.0.1", 0, {ca.server_crt.string(), ca.server_key.string()})) {}

HttpServer::HttpServer(web::Engine& engine, int port) : ServedEngine(engine, engine.listen("127.0.0.1", port)) {}

void Served::start() { serve_from(engine.listen("127.0.0.1", 0)); }

void Served::start(Transport transport) {
  if (transport == Transport::kTls) start_tls(process_test_certificate());
  else start();
}

void Served::start_tls(const TlsSettings& tls) { serve_from(listen_tls(engine, "127.0.0.1", 0, tls)); }

void Served::start_takeable() { serve_from(engine.listen("127.0.0.1", 0, takeable_sockets())); }

// Every start variant ends here with its listen result. The port is copied out because the
// variants ask for port 0 and the system picks the number.
void Served::serve_from(Result<int> bound) {
  serving_.emplace(engine, std::move(bound));
  port = serving_->port();
}

std::string Served::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

TlsSettings make_test_certificate(const std::filesystem::path& dir) {
  if (auto made = make_self_signed(dir, "server", "127.0.0.1", {"subjectAltName=IP:127.0.0.1"}); !made)
    throw std::runtime_error(made.error().message());
  return {(dir / "server.crt").string(), (dir / "server.key").string()};
}

const TlsSettings& process_test_certificate() {
  struct Made {
    // dir must stay ahead of settings, whose initializer writes into it.
    TempDir dir{"web-test-tls"};
    TlsSettings settings = make_test_certificate(dir.path());
  };
  // Made on first use and kept until the process exits, when the folder is removed. A server and a
  // client that both ask for it therefore agree on one certificate.
  static const Made kMade;
  return kMade.settings;
}

std::string_view name(Transport transport) { return transport == Transport::kTls ? "tls" : "plain"; }

Reply fetch(int port, std::string_view method, std::string_view target, std::string_view body,
            const std::vector<web::Header>& headers) {
  // A new connection for each call, closed when c goes out of scope, so no state carries over
  // between fetches.
  Client c(port);
  return c.request(method, target, body, headers);
}

}  // namespace qarn::testsupport
