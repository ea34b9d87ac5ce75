#include "libs/web/test_client.hpp"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qarn::web::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string Reply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  return {};
}

struct Client::Impl {
  asio::io_context io;
  asio::generic::stream_protocol::socket socket{io};
  beast::flat_buffer buffer;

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
  for (const auto& h : headers) req.set(h.name, h.value);
  req.body() = std::string(body);
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(impl_->socket, req);
  return read_reply(method == "HEAD");
}

void Client::send_raw(std::string_view bytes) { asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size())); }

Reply Client::read_reply(bool to_head) {
  http::response_parser<http::string_body> parser;
  parser.skip(to_head);
  parser.body_limit(64 << 20);
  http::read(impl_->socket, impl_->buffer, parser);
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
  impl_->socket.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::size_t Client::drain() {
  std::size_t total = impl_->buffer.size();
  impl_->buffer.clear();
  char chunk[64 << 10];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = impl_->socket.read_some(asio::buffer(chunk), ec);
    total += n;
    if (ec) return total;
  }
}

void Client::reset() {
  linger l{1, 0};
  ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  impl_->socket.close();
}

void Served::start() {
  auto bound = engine.listen("127.0.0.1", 0);
  if (!bound) throw std::runtime_error(bound.error().message());
  port = *bound;
  serving_ = std::thread([this] { served_ = engine.serve(); });
}

Served::~Served() {
  if (!serving_.joinable()) return;
  engine.stop();
  serving_.join();
}

Reply fetch(int port, std::string_view method, std::string_view target, std::string_view body,
            const std::vector<Header>& headers) {
  Client c(port);
  return c.request(method, target, body, headers);
}

}  // namespace qarn::web::testing
