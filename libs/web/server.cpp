#include "libs/web/server.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <list>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "libs/web/uri.hpp"
#include "libs/web/loop_set.hpp"
#include "libs/web/request_reader.hpp"

namespace qarn::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;
using TlsStream = asio::ssl::stream<Socket>;

namespace {

// A closing connection reads and drops what the client still sends, so that the client sees
// the answer instead of a reset; bounded in bytes and time.
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kReadSize = 16 << 10;
// Idle connections closed at a time when descriptors run out.
constexpr std::size_t kShedBatch = 32;

using Clock = std::chrono::steady_clock;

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

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category());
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

class Connection;

// The connections of one loop, for its timeouts and for shedding idle ones.
struct Registry {
  std::mutex mutex;
  std::list<Connection*> connections;
  bool ticking = false;  // the loop's own
};

struct Server::State {
  State(Dispatch d, const Limits& l)
      : dispatch(std::move(d)),
        limits(l),
        registries(std::max(2u, std::thread::hardware_concurrency())),
        loops(registries.size(), limits.max_handlers, limits.spare_thread_idle) {}

  void listener_ended(Error why) {
    std::lock_guard lock(mutex);
    if (!ended) ended = std::move(why);
    ended_cv.notify_all();
  }

  // Closes up to `count` of the connections that have waited longest for a request.
  std::size_t shed_idle(std::size_t count);

  // How often each loop looks for connections past their time.
  std::chrono::milliseconds sweep_interval() const {
    auto shortest = std::min({limits.header_timeout, limits.keep_alive_timeout, limits.body_timeout,
                              limits.write_timeout, std::chrono::milliseconds(kDrainTime)});
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  }
  void sweep(LoopSet::Loop& loop);
  void tick(LoopSet::Loop& loop);  // a sweep after the interval

  const Dispatch dispatch;
  const Limits limits;
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::optional<Error> ended;
  bool stopped = false;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<Registry> registries;  // one per loop; outlives the loops' connections
  std::vector<std::unique_ptr<asio::ssl::context>> tls_contexts;  // of the TLS listeners; outlive the connections
  // Last, so it goes first: its threads end while everything they use still exists.
  LoopSet loops;
};

namespace {

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

// What the sweep and the shedding see of a connection, whatever its stream.
class Connection : public std::enable_shared_from_this<Connection>, public Exchange {
 public:
  enum class Phase : std::uint8_t { idle, header, body, handler, writing, draining, closed };

  Connection(Server::State& server, LoopSet::Loop& loop)
      : server_(server), loop_(loop), registry_(server.registries[loop.index]) {}

  ~Connection() override {
    if (!registered_) return;  // ended before its loop started it
    std::lock_guard lock(registry_.mutex);
    registry_.connections.erase(place_);
  }

  boost::asio::io_context& context() { return loop_.context; }
  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  std::int64_t waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }
  bool past_deadline(std::int64_t now) const {
    Phase p = phase();
    return p != Phase::handler && p != Phase::closed && deadline_ <= now;
  }
  // On the connection's loop.
  virtual void close_now() = 0;

 protected:
  void enlist() {
    std::lock_guard lock(registry_.mutex);
    place_ = registry_.connections.insert(registry_.connections.end(), this);
    registered_ = true;
  }

  Server::State& server_;
  LoopSet::Loop& loop_;
  Registry& registry_;
  std::list<Connection*>::iterator place_;
  bool registered_ = false;
  std::atomic<Phase> phase_{Phase::idle};
  std::atomic<std::int64_t> waiting_since_{0};
  std::int64_t deadline_ = 0;  // the loop's own
};

// The same steps over a plain socket and over TLS. Over TLS the handler's thread never writes:
// a TLS record cut short by a full socket could not be taken back, so the loop writes it all.
template <class Stream>
class StreamConnection final : public Connection {
  static constexpr bool kTls = !std::is_same_v<Stream, Socket>;

 public:
  template <class... StreamArgs>
  StreamConnection(Server::State& server, LoopSet::Loop& loop, std::string remote, StreamArgs&&... stream)
      : Connection(server, loop), stream_(std::forward<StreamArgs>(stream)...), remote_(std::move(remote)) {}

  // On the connection's loop, like every step but the handler's send().
  void start() {
    enlist();
    wait_for_request(server_.limits.header_timeout);
    if (!registry_.ticking) server_.tick(loop_);
  }

  void close_now() override {
    phase_ = Phase::closed;
    error_code ignored;
    socket().close(ignored);
  }

  // Runs on the handler's thread. What the client does not take at once is kept for the loop.
  Result<void> send(const Request& request, const Response& response) override {
    if (taken_) return {};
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

    std::string_view parts[2] = {head, body_allowed ? std::string_view(response.body) : std::string_view()};
    if constexpr (kTls) {
      out_.assign(parts[0]);
      out_.append(parts[1]);
      return {};
    }
    while (!parts[0].empty() || !parts[1].empty()) {
      std::array<asio::const_buffer, 2> buffers{asio::buffer(parts[0].data(), parts[0].size()),
                                                asio::buffer(parts[1].data(), parts[1].size())};
      error_code ec;
      std::size_t n = stream_.write_some(buffers, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        broken_ = true;
        return fail("write " + remote_ + ": " + ec.message());
      }
      std::size_t from_head = std::min(n, parts[0].size());
      parts[0].remove_prefix(from_head);
      parts[1].remove_prefix(n - from_head);
    }
    out_.assign(parts[0]);
    out_.append(parts[1]);
    return {};
  }

  Result<int> take_socket() override {
    if constexpr (kTls) {
      return fail("web: a TLS connection cannot be taken over");
    } else {
      error_code ec;
      int fd = socket().release(ec);
      if (ec) return fail("web: take connection: " + ec.message());
      taken_ = true;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
  }

 private:
  void set_deadline(std::chrono::milliseconds after) { deadline_ = ticks(Clock::now() + after); }

  void wait_for_request(std::chrono::milliseconds timeout) {
    phase_ = Phase::idle;
    waiting_since_.store(ticks(Clock::now()), std::memory_order_relaxed);
    set_deadline(timeout);
    if (buffer_.size() == 0) return read_more();
    // A pipelined request is already here; a post keeps a long pipeline off the stack.
    phase_ = Phase::header;
    if (!first_request_) set_deadline(server_.limits.header_timeout);
    asio::post(loop_.context, [self = me()] { self->parse(); });
  }

  void read_more() {
    if (!handshaken_) return handshake();
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = me()](error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  // Within the first request's header time, which counts from the connection's start.
  void handshake() {
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = me()](error_code ec) {
        if (ec || self->phase() == Phase::closed) return self->close_now();
        self->handshaken_ = true;
        self->read_more();
      });
    }
  }

  void on_read(error_code ec, std::size_t n) {
    if (ec || phase() == Phase::closed) return close_now();  // the client went, or its time ran out
    buffer_.commit(n);
    if (phase() == Phase::idle) {
      phase_ = Phase::header;
      // The first request's header counts from the connection's start.
      if (!first_request_) set_deadline(server_.limits.header_timeout);
    } else if (phase() == Phase::body) {
      set_deadline(server_.limits.body_timeout);
    }
    parse();
  }

  void parse() {
    std::size_t taken = 0;
    auto bytes = static_cast<const char*>(buffer_.data().data());
    auto step = reader_.feed(std::string_view(bytes, buffer_.size()), taken);
    buffer_.consume(taken);
    switch (step) {
      case RequestReader::Step::need_more:
        if (reader_.header_done() && phase() != Phase::body) {
          phase_ = Phase::body;
          set_deadline(server_.limits.body_timeout);
        }
        return read_more();
      case RequestReader::Step::wants_continue:
        phase_ = Phase::body;
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        return write_out(After::read_body);
      case RequestReader::Step::refused:
        return answer_and_close(reader_.refusal());
      case RequestReader::Step::complete:
        return on_request();
    }
  }

  void on_request() {
    Request request = reader_.take(remote_);
    keep_alive_ = reader_.keep_alive();
    http10_ = reader_.http10();
    reader_.reset();
    first_request_ = false;
    if (!server_.loops.admit_handler()) return answer_and_close(503);

    phase_ = Phase::handler;
    bool still_driving;
    {
      LoopSet::HandlerRun run(loop_);
      server_.dispatch(std::move(request), *this);
      still_driving = run.finish();
    }
    server_.loops.handler_done();
    if (still_driving) return after_answer();
    asio::post(loop_.context, [self = me()] { self->after_answer(); });
  }

  void after_answer() {
    if (broken_ || taken_) return close_now();
    write_out(After::next_request);
  }

  enum class After { next_request, read_body };

  void write_out(After after) {
    if (out_written_ == out_.size()) {
      out_.clear();
      out_written_ = 0;
      return written(after);
    }
    phase_ = Phase::writing;
    set_deadline(server_.limits.write_timeout);
    // A TLS write takes one record at a time: an offset, so that a large answer is not moved
    // down after each.
    auto rest = asio::buffer(out_.data() + out_written_, out_.size() - out_written_);
    stream_.async_write_some(rest, [self = me(), after](error_code ec, std::size_t n) {
      if (ec || self->phase() == Phase::closed) return self->close_now();
      self->out_written_ += n;
      self->write_out(after);
    });
  }

  void written(After after) {
    if (after == After::read_body) {
      phase_ = Phase::body;
      set_deadline(server_.limits.body_timeout);
      return buffer_.size() > 0 ? parse() : read_more();
    }
    if (!keep_alive_) return close_after_answer();
    wait_for_request(server_.limits.keep_alive_timeout);
  }

  // The engine's own answers to requests that never reach a handler.
  void answer_and_close(int status) {
    keep_alive_ = false;
    std::string body = fmt::format("{} {}", status, reason(status));
    out_ = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, reason(status), body.size(), body);
    write_out(After::next_request);
  }

  void close_after_answer() {
    phase_ = Phase::draining;
    deadline_ = ticks(Clock::now() + kDrainTime);
    if constexpr (kTls) {
      // close_notify, then the client's own within the drain time; a client that sends more
      // instead is cut off.
      stream_.async_shutdown([self = me()](error_code) { self->close_now(); });
    } else {
      error_code ec;
      socket().shutdown(Socket::shutdown_send, ec);
      if (ec) return close_now();
      buffer_.clear();
      drain();
    }
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kReadSize), [self = me()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->phase() == Phase::closed || self->drained_ > kDrainLimit) return self->close_now();
      self->drain();
    });
  }

  Socket& socket() {
    if constexpr (kTls) return stream_.next_layer();
    else return stream_;
  }

  std::shared_ptr<StreamConnection> me() { return std::static_pointer_cast<StreamConnection>(shared_from_this()); }

  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  RequestReader reader_;
  bool handshaken_ = !kTls;
  bool first_request_ = true;
  bool keep_alive_ = false;
  bool http10_ = false;
  bool broken_ = false;
  bool taken_ = false;  // the handler took the socket
  std::string out_;  // what is still to be written, from out_written_ on
  std::size_t out_written_ = 0;
  std::size_t drained_ = 0;
};

void Server::State::sweep(LoopSet::Loop& loop) {
  Registry& registry = registries[loop.index];
  std::vector<std::shared_ptr<Connection>> expired;
  bool any;
  {
    std::int64_t now = ticks(Clock::now());
    std::lock_guard lock(registry.mutex);
    for (Connection* c : registry.connections)
      if (c->past_deadline(now))
        if (auto alive = c->weak_from_this().lock()) expired.push_back(std::move(alive));
    any = !registry.connections.empty();
  }
  for (auto& c : expired) c->close_now();
  // The tick runs while the loop has connections, so an idle program does not wake for it.
  registry.ticking = false;
  if (any) tick(loop);
}

void Server::State::tick(LoopSet::Loop& loop) {
  registries[loop.index].ticking = true;
  loop.tick.expires_after(sweep_interval());
  loop.tick.async_wait([this, &loop](error_code ec) {
    if (ec) {
      registries[loop.index].ticking = false;
      return;
    }
    sweep(loop);
  });
}

std::size_t Server::State::shed_idle(std::size_t count) {
  std::vector<std::pair<std::int64_t, std::weak_ptr<Connection>>> idle;
  for (auto& registry : registries) {
    std::lock_guard lock(registry.mutex);
    for (Connection* c : registry.connections)
      if (c->phase() == Connection::Phase::idle) idle.emplace_back(c->waiting_since(), c->weak_from_this());
  }
  count = std::min(count, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t shed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto c = idle[i].second.lock();
    if (!c) continue;
    ++shed;
    // On the connection's own loop, and only if it still waits.
    asio::post(c->context(), [c] {
      if (c->phase() == Connection::Phase::idle) c->close_now();
    });
  }
  return shed;
}

namespace {

template <class Protocol>
class AcceptLoop : public Listener, public std::enable_shared_from_this<AcceptLoop<Protocol>> {
 public:
  // The acceptor's executor is a strand: close() may come while an accept completes.
  // With a TLS context, every connection speaks TLS.
  AcceptLoop(Server::State& server, typename Protocol::acceptor acceptor, asio::ssl::context* tls = nullptr)
      : server_(server), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()), tls_(tls) {}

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
    auto& loop = server_.loops.next_loop();
    acceptor_.async_accept(loop.context, [self = this->shared_from_this(), &loop](error_code ec,
                                                                                 typename Protocol::socket socket) {
      self->on_accept(ec, loop, std::move(socket));
    });
  }

  void on_accept(error_code ec, LoopSet::Loop& loop, typename Protocol::socket socket) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      std::string remote;
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
        error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto ep = socket.remote_endpoint(ignored);
        if (!ignored) remote = endpoint_text(ep);
      }
      error_code ignored;
      socket.non_blocking(true, ignored);
      if (tls_ != nullptr) {
        auto connection = std::make_shared<StreamConnection<TlsStream>>(server_, loop, std::move(remote),
                                                                         Socket(std::move(socket)), *tls_);
        asio::post(loop.context, [connection] { connection->start(); });
      } else {
        auto connection = std::make_shared<StreamConnection<Socket>>(server_, loop, std::move(remote),
                                                                     Socket(std::move(socket)));
        asio::post(loop.context, [connection] { connection->start(); });
      }
      return accept();
    }
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) {
      return server_.listener_ended(Error("http: Server closed"));
    }
    if (out_of_descriptors(ec) && server_.shed_idle(kShedBatch) > 0) {
      backoff_ = std::chrono::milliseconds(0);
      return retry_after(std::chrono::milliseconds(1));
    }
    if (temporary_accept_error(ec)) {
      backoff_ = std::min(std::max(backoff_ * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      return retry_after(backoff_);
    }
    server_.listener_ended(Error("accept: " + ec.message()));
  }

  void retry_after(std::chrono::milliseconds wait) {
    retry_.expires_after(wait);
    retry_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || !self->acceptor_.is_open()) return self->server_.listener_ended(Error("http: Server closed"));
      self->accept();
    });
  }

  Server::State& server_;
  typename Protocol::acceptor acceptor_;
  asio::steady_timer retry_;
  asio::ssl::context* tls_;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace

Server::Server(Dispatch dispatch, const Limits& limits)
    : state_(std::make_unique<State>(std::move(dispatch), limits)) {}

Server::~Server() {
  stop();
  std::lock_guard lock(state_->mutex);
  // Acceptors must go before their loop; pending operations still holding one keep it alive
  // until the loop ends them.
  state_->listeners.clear();
}

Result<int> Server::listen_tcp(std::string_view host, int port, const TlsSettings* tls) {
  using asio::ip::tcp;
  auto& ctx = state_->loops.loop(0).context;
  std::string where = host_port(host, port);
  error_code ec;
  std::unique_ptr<asio::ssl::context> tls_context;
  if (tls != nullptr) {
    tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
    if (tls_context->use_certificate_chain_file(tls->certificate_chain_file, ec); ec)
      return fail("listen tls " + where + ": certificate " + tls->certificate_chain_file + ": " + ec.message());
    if (tls_context->use_private_key_file(tls->private_key_file, asio::ssl::context::pem, ec); ec)
      return fail("listen tls " + where + ": key " + tls->private_key_file + ": " + ec.message());
  }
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
  state_->listeners.push_back(std::make_shared<AcceptLoop<tcp>>(*state_, std::move(acceptor), tls_context.get()));
  if (tls_context) state_->tls_contexts.push_back(std::move(tls_context));
  return bound;
}

Result<void> Server::listen_unix(std::string_view path) {
  using asio::local::stream_protocol;
  auto& ctx = state_->loops.loop(0).context;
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
