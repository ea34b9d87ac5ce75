// One I/O thread serves every connection; only a CPU profile, which takes its whole duration,
// runs on a thread of its own and posts its answer back.
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "backend/pprofsock/pprofsock.hpp"

namespace qarn::pprofsock {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using Stream = beast::basic_stream<Local>;

// Set anew at the start of each read and each write. A profile may run longer than this, because
// nothing is pending on the stream meanwhile and write() sets a fresh deadline.
constexpr auto kIdle = std::chrono::seconds(60);

// Goes round read(), on_read() and write() with one operation pending at a time, so request_ and
// response_ need no lock. Each handler holds a shared_ptr to the session, which dies once no
// handler or profile thread refers to it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Local::socket socket) : stream_(std::move(socket)) {}

  void read() {
    // Parsing starts from an empty message, but buffer_ is kept: it may already hold the beginning
    // of the next request.
    request_ = {};
    stream_.expires_after(kIdle);
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec) return close();
    Request r{std::string(request_.method_string()), std::string(request_.target()), request_.body()};
    if (!is_slow(r)) return write(serve(r));
    std::thread([self = shared_from_this(), r = std::move(r)] {
      auto answer = serve(r);
      // The stream belongs to the I/O thread, so the answer goes to its executor instead of being
      // written from this thread.
      asio::post(self->stream_.get_executor(),
                 [self, answer = std::move(answer)]() mutable { self->write(std::move(answer)); });
    }).detach();
  }

  void write(Response answer) {
    // async_write works on response_ until its handler runs, hence a member and not a local;
    // clearing it drops the previous answer's fields.
    response_ = {};
    response_.version(request_.version());
    response_.result(static_cast<http::status>(answer.status));
    for (auto& [name, value] : answer.headers) response_.set(name, value);
    response_.body() = std::move(answer.body);
    response_.keep_alive(request_.keep_alive());
    // Sets Content-Length from the body, so it must follow the body's assignment.
    response_.prepare_payload();
    stream_.expires_after(kIdle);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->response_.keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(Local::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

}  // namespace

// Handlers capture this as a plain pointer, so an Impl must keep its address; Server holds it by
// unique_ptr and can still be moved. io comes first because acceptor and pause use it and must be
// destroyed before it.
struct Server::Impl {
  asio::io_context io{1};
  Local::acceptor acceptor{io};
  asio::steady_timer pause{io};
  beast::error_code failure;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, Local::socket socket) {
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        // Passing shortages: try again shortly instead of giving up the socket.
        pause.expires_after(std::chrono::milliseconds(100));
        pause.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      if (ec) {
        failure = ec;  // the listener failed: serving ends
        return;
      }
      std::make_shared<Session>(std::move(socket))->read();
      accept();
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::listen(const std::string& socket_path) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  const auto failed = [&](const char* step) {
    return fail("listen unix " + socket_path + ": " + step + ": " + ec.message());
  };
  if (impl->acceptor.open(Local(), ec); ec) return failed("socket");
  if (impl->acceptor.bind(Local::endpoint(socket_path), ec); ec) return failed("bind");
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed("listen");
  return Server(std::move(impl));
}

// run_one() waits for and runs a single handler, so failure is looked at after each one.
void Server::run() {
  impl_->accept();
  // Sessions keep the loop busy after the listener failed; serving ends with the listener.
  while (!impl_->failure && impl_->io.run_one() > 0) {
  }
}

}  // namespace qarn::pprofsock
