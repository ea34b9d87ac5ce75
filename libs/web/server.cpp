#include "libs/web/server.hpp"

#include <strings.h>
#include <sys/un.h>

#include <array>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "libs/web/uri.hpp"
#include "libs/web/elastic_loop.hpp"

namespace qarn::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;

namespace {

constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// A closing connection reads and drops what the client still sends, so that the client sees
// the answer instead of a reset; bounded in bytes and time.
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxThreads = 1024;
constexpr auto kThreadIdle = std::chrono::seconds(30);

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view reason(int status) {
  auto s = http::int_to_status(static_cast<unsigned>(status));
  return s == http::status::unknown ? std::string_view() : std::string_view(http::obsolete_reason(s));
}

// "Sun, 06 Nov 1994 08:49:37 GMT", made once a second per thread.
std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = now;
  }
  return text;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// A value cannot end the header line early: CR and LF become blanks.
void append_header_value(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

std::string host_port(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool temporary_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again;
}

}  // namespace

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void start() = 0;
  virtual void close() = 0;
};

struct Server::State {
  explicit State(Dispatch d)
      : dispatch(std::move(d)), loop(std::max(2u, std::thread::hardware_concurrency()), kMaxThreads, kThreadIdle) {}

  void listener_ended(Error why) {
    std::lock_guard lock(mutex);
    if (!ended) ended = std::move(why);
    ended_cv.notify_all();
  }

  const Dispatch dispatch;
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::optional<Error> ended;
  bool stopped = false;
  std::vector<std::shared_ptr<Listener>> listeners;
  // Last, so it goes first: its threads end while everything they use still exists.
  ElasticLoop loop;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection>, public Exchange {
 public:
  Connection(Server::State& server, Socket socket, std::string remote)
      : server_(server), socket_(std::move(socket)), remote_(std::move(remote)) {}

  // At most one operation of a connection is pending at a time, so its steps never run at once
  // (but the drain at its end, which runs on a strand).
  void start() { read_header(); }

  Result<void> send(const Request& request, const Response& response) override {
    int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    bool body_allowed = status >= 200 && status != 204 && status != 304 && request.method != "HEAD";
    bool has_length = status >= 200 && status != 204 && status != 304;

    std::string head;
    head.reserve(192 + response.headers.size() * 48);
    head += fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
    bool has_date = false;
    for (const auto& h : response.headers) {
      if (!valid_header_name(h.name) || same_name(h.name, "Content-Length") ||
          same_name(h.name, "Transfer-Encoding") || same_name(h.name, "Connection"))
        continue;
      has_date = has_date || same_name(h.name, "Date");
      head += h.name;
      head += ": ";
      append_header_value(head, h.value);
      head += "\r\n";
    }
    if (!has_date) {
      head += "Date: ";
      head += http_date();
      head += "\r\n";
    }
    if (has_length) head += fmt::format("Content-Length: {}\r\n", response.body.size());
    if (!keep_alive_) head += "Connection: close\r\n";
    else if (http10_) head += "Connection: keep-alive\r\n";
    head += "\r\n";

    std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                              body_allowed ? asio::buffer(response.body) : asio::const_buffer()};
    error_code ec;
    asio::write(socket_, buffers, ec);
    if (ec) {
      broken_ = true;
      return fail("write " + remote_ + ": " + ec.message());
    }
    return {};
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec) return on_read_error(ec);
    const auto& msg = parser_->get();
    if (msg.version() == 11 && same_name(msg[http::field::expect], "100-continue") && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->close_now();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return on_request();
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->on_request();
    });
  }

  void on_read_error(error_code ec) {
    if (ec == http::error::body_limit) return answer_and_close(413);
    if (ec == http::error::header_limit) return answer_and_close(431);
    if (ec.category() == error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
      return answer_and_close(400);
    close_now();  // the client went away
  }

  void on_request() {
    auto& msg = parser_->get();
    if (msg.version() == 11 && msg.find(http::field::host) == msg.end()) return answer_and_close(400);
    keep_alive_ = parser_->keep_alive();
    http10_ = msg.version() == 10;

    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    std::string_view path = raw_path(request.target);
    auto decoded = percent_decode(path, false);
    if (path.empty() || !decoded) return answer_and_close(400);
    request.path = std::move(*decoded);
    request.raw_query = std::string(raw_query(request.target));
    request.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& field : msg) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request.body = std::move(msg.body());
    request.remote_address = remote_;
    parser_.reset();

    {
      ElasticLoop::Busy busy(server_.loop);  // the handler may block this thread
      server_.dispatch(std::move(request), *this);
    }
    if (broken_) return close_now();
    if (!keep_alive_) return close_after_answer();
    read_header();
  }

  // The engine's own answers to requests that never reach a handler.
  void answer_and_close(int status) {
    std::string body = fmt::format("{} {}", status, reason(status));
    auto message = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n{}",
                    status, reason(status), body.size(), body));
    asio::async_write(socket_, asio::buffer(*message),
                      [self = shared_from_this(), message](error_code ec, std::size_t) {
                        if (ec) return self->close_now();
                        self->close_after_answer();
                      });
  }

  void close_after_answer() {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) return close_now();
    // The read and the timer below may complete at once: the strand keeps them apart.
    auto strand = asio::make_strand(socket_.get_executor());
    drain_timer_.emplace(strand);
    drain_timer_->expires_after(kDrainTime);
    drain_buffer_ = std::make_unique<std::array<char, 4096>>();
    drain_timer_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close_now();
    });
    drain(strand);
  }

  void drain(asio::strand<asio::any_io_executor> strand) {
    socket_.async_read_some(asio::buffer(*drain_buffer_),
                            asio::bind_executor(strand, [self = shared_from_this(), strand](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->close_now();
                              self->drain(strand);
                            }));
  }

  void close_now() {
    error_code ignored;
    if (drain_timer_) drain_timer_->cancel();
    socket_.close(ignored);
  }

  Server::State& server_;
  Socket socket_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  bool http10_ = false;
  bool broken_ = false;
  std::optional<asio::steady_timer> drain_timer_;
  std::unique_ptr<std::array<char, 4096>> drain_buffer_;
  std::size_t drained_ = 0;
};

template <class Protocol>
class AcceptLoop : public Listener, public std::enable_shared_from_this<AcceptLoop<Protocol>> {
 public:
  // The acceptor's executor is a strand: close() may come while an accept completes.
  AcceptLoop(Server::State& server, typename Protocol::acceptor acceptor)
      : server_(server), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

  void start() override {
    asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] { self->accept(); });
  }

  void close() override {
    asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

 private:
  void accept() {
    acceptor_.async_accept(server_.loop.context(),
                           [self = this->shared_from_this()](error_code ec, typename Protocol::socket socket) {
                             self->on_accept(ec, std::move(socket));
                           });
  }

  void on_accept(error_code ec, typename Protocol::socket socket) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      std::string remote;
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
        error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto ep = socket.remote_endpoint(ignored);
        if (!ignored) remote = endpoint_text(ep);
      }
      std::make_shared<Connection>(server_, Socket(std::move(socket)), std::move(remote))->start();
      return accept();
    }
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) {
      return server_.listener_ended(Error("http: Server closed"));
    }
    if (temporary_accept_error(ec)) {
      backoff_ = std::min(std::max(backoff_ * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      retry_.expires_after(backoff_);
      retry_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (ec || !self->acceptor_.is_open()) return self->server_.listener_ended(Error("http: Server closed"));
        self->accept();
      });
      return;
    }
    server_.listener_ended(Error("accept: " + ec.message()));
  }

  Server::State& server_;
  typename Protocol::acceptor acceptor_;
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace

Server::Server(Dispatch dispatch) : state_(std::make_unique<State>(std::move(dispatch))) {}

Server::~Server() {
  stop();
  std::lock_guard lock(state_->mutex);
  // Acceptors must go before their loop; pending operations still holding one keep it alive
  // until the loop ends them.
  state_->listeners.clear();
}

Result<int> Server::listen_tcp(std::string_view host, int port) {
  using asio::ip::tcp;
  auto& ctx = state_->loop.context();
  std::string where = host_port(host, port);
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else if (auto address = asio::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail("listen tcp: lookup " + std::string(host) + ": " + ec.message());
    endpoint = results.begin()->endpoint();
    for (const auto& r : results)
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
  }

  tcp::acceptor acceptor(asio::make_strand(ctx));
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 here: every IPv4 interface then
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("listen tcp " + where + ": socket: " + ec.message());
  if (host.empty() && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("listen tcp " + where + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + where + ": listen: " + ec.message());
  int bound = acceptor.local_endpoint(ec).port();

  std::lock_guard lock(state_->mutex);
  state_->listeners.push_back(std::make_shared<AcceptLoop<tcp>>(*state_, std::move(acceptor)));
  return bound;
}

Result<void> Server::listen_unix(std::string_view path) {
  using asio::local::stream_protocol;
  auto& ctx = state_->loop.context();
  std::string where = "listen unix " + std::string(path) + ": ";
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return fail(where + "bind: invalid argument");
  error_code ec;
  stream_protocol::acceptor acceptor(asio::make_strand(ctx));
  acceptor.open(stream_protocol(), ec);
  if (ec) return fail(where + "socket: " + ec.message());
  acceptor.bind(stream_protocol::endpoint(path), ec);
  if (ec) return fail(where + "bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + "listen: " + ec.message());

  std::lock_guard lock(state_->mutex);
  state_->listeners.push_back(std::make_shared<AcceptLoop<stream_protocol>>(*state_, std::move(acceptor)));
  return {};
}

Result<void> Server::serve() {
  std::unique_lock lock(state_->mutex);
  if (state_->listeners.empty()) return fail("http: no listener");
  if (!state_->stopped)
    for (auto& l : state_->listeners) l->start();
  else if (!state_->ended)
    state_->ended = Error("http: Server closed");
  state_->ended_cv.wait(lock, [&] { return state_->ended.has_value(); });
  for (auto& l : state_->listeners) l->close();
  return fail(*state_->ended);
}

void Server::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  for (auto& l : state_->listeners) l->close();
  if (!state_->ended) state_->ended = Error("http: Server closed");
  state_->ended_cv.notify_all();
}

}  // namespace qarn::web::detail
