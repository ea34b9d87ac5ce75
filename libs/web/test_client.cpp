/*
 * Makes blocking HTTP calls over one connected socket, with TLS laid over it once a handshake has
 * run, and serves an engine from a background thread for them to talk to. A client connects first
 * and handshakes second; after that its reads and writes go through on_stream, which picks the
 * layer. Bytes received beyond one answer wait in the client's buffer for the next read_reply.
 * With kTls, both sides take the same per-process certificate, which is how the client comes to
 * trust the server.
 */
#include "libs/web/test_client.hpp"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qarn::web::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string Reply::header(std::string_view name) const {
  // Sizes are compared first because strncasecmp looks at no more than name.size() characters:
  // without that, "Content" would match "Content-Type".
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  return {};
}

struct Client::Impl {
  asio::io_context io;
  asio::generic::stream_protocol::socket socket{io};
  beast::flat_buffer buffer;
  std::optional<asio::ssl::context> tls_context;
  // Refers to the socket above instead of owning it, so it is declared later and destroyed
  // earlier.
  std::optional<asio::ssl::stream<asio::generic::stream_protocol::socket&>> tls;

  void handshake(const Trust& trust) {
    // The context is filled before the stream is made, since a TLS session takes its verify mode
    // from the context at creation.
    tls_context.emplace(asio::ssl::context::tls_client);
    tls_context->load_verify_file(trust.ca_file);
    tls_context->set_verify_mode(asio::ssl::verify_peer);
    tls.emplace(socket, *tls_context);
    tls->handshake(asio::ssl::stream_base::client);
  }

  // Runs f on the TLS stream when there is one, else on the socket.
  template <class F>
  decltype(auto) on_stream(F&& f) {
    if (tls) return f(*tls);
    return f(socket);
  }

  // A test that hangs on a broken server fails instead.
  void bound_reads() {
    timeval tv{60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
};

Client::Client(int port) : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->socket.connect(asio::generic::stream_protocol::endpoint(ep));
  impl_->bound_reads();
}

// Once the delegated constructor returns, the object counts as constructed, so a throwing
// handshake still runs the destructor and closes the socket.
Client::Client(int port, const Trust& tls) : Client(port) { impl_->handshake(tls); }

Client::Client(int port, Transport transport) : Client(port) {
  if (transport == Transport::kTls) impl_->handshake(Trust{process_test_certificate().certificate_chain_file});
}

Client::Client(const std::string& socket_path) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(socket_path)));
  impl_->bound_reads();
}

Client::~Client() = default;

Reply Client::request(std::string_view method, std::string_view target, std::string_view body,
                      const std::vector<Header>& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "test");
  // set() replaces, so a caller's Host overrides "test", and of a name given twice the last value
  // is sent.
  for (const auto& h : headers) req.set(h.name, h.value);
  req.body() = std::string(body);
  // Comes after the headers and body because it derives Content-Length from the body, replacing
  // one the caller gave. An empty POST gets "Content-Length: 0"; an empty GET gets no framing
  // header.
  if (!body.empty() || method == "POST") req.prepare_payload();
  impl_->on_stream([&](auto& s) { http::write(s, req); });
  return read_reply(method == "HEAD");
}

void Client::send_raw(std::string_view bytes) {
  impl_->on_stream([&](auto& s) { asio::write(s, asio::buffer(bytes.data(), bytes.size())); });
}

Reply Client::read_reply(bool to_head) {
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may announce a Content-Length that no body follows; without the skip the
  // parser would wait for those bytes.
  parser.skip(to_head);
  // 64 << 20 is 67,108,864 bytes; a longer body makes the read throw.
  parser.body_limit(64 << 20);
  impl_->on_stream([&](auto& s) { http::read(s, impl_->buffer, parser); });
  auto& res = parser.get();
  Reply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  reply.body = res.body();
  return reply;
}

bool Client::server_closed() {
  char c;
  boost::system::error_code ec;
  // Consumes the byte it reads, so after a false result the next answer would lack its start.
  impl_->on_stream([&](auto& s) { s.read_some(asio::buffer(&c, 1), ec); });
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
}

std::size_t Client::drain() {
  // Bytes that read_reply took off the stream but did not parse count too.
  std::size_t total = impl_->buffer.size();
  impl_->buffer.clear();
  char chunk[64 << 10];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = impl_->on_stream([&](auto& s) { return s.read_some(asio::buffer(chunk), ec); });
    total += n;
    if (ec) return total;
  }
}

void Client::reset() {
  // Lingering switched on with zero seconds makes close() drop unsent data and send a TCP reset.
  linger l{1, 0};
  ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  impl_->socket.close();
}

void Served::start() { serve_from(engine.listen("127.0.0.1", 0)); }

void Served::start(Transport transport) {
  if (transport == Transport::kTls) start_tls(process_test_certificate());
  else start();
}

void Served::start_tls(const TlsSettings& tls) { serve_from(engine.listen_tls("127.0.0.1", 0, tls)); }

void Served::serve_from(Result<int> bound) {
  if (!bound) throw std::runtime_error(bound.error().message());
  // Stored before the thread starts, so the port can be read as soon as start() returns.
  port = *bound;
  serving_ = std::thread([this] { served_ = engine.serve(); });
}

Served::~Served() {
  // Not joinable when no start succeeded. Otherwise stop() must precede join(), as it is what
  // makes serve() return.
  if (!serving_.joinable()) return;
  engine.stop();
  serving_.join();
}

TlsSettings make_test_certificate(const std::filesystem::path& dir) {
  TlsSettings made{(dir / "server.crt").string(), (dir / "server.key").string()};
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                        made.private_key_file + "' -out '" + made.certificate_chain_file + "' >/dev/null 2>&1";
  // A missing openssl ends here as well, because the shell then exits with a non-zero status.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return made;
}

const TlsSettings& process_test_certificate() {
  struct Made {
    std::filesystem::path dir;
    TlsSettings settings;
    // The process id keeps test processes running side by side out of each other's directory.
    Made() : dir(std::filesystem::temp_directory_path() / ("web-test-tls-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(dir);
      settings = make_test_certificate(dir);
    }
    ~Made() {
      // The non-throwing overload is used because an exception leaving a destructor would end the
      // process.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  };
  // Built on the first call, even with several threads calling; if that throws, the next call
  // tries again.
  static const Made made;
  return made.settings;
}

std::string_view name(Transport transport) { return transport == Transport::kTls ? "tls" : "plain"; }

Reply fetch(int port, std::string_view method, std::string_view target, std::string_view body,
            const std::vector<Header>& headers) {
  Client c(port);
  return c.request(method, target, body, headers);
}

}  // namespace qarn::web::testing
