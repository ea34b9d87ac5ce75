#pragma once
// The server's connections: one template over the stream (a plain socket here, TLS in the
// qarn_web_tls library, so that only programs serving TLS load OpenSSL), the per-loop registries
// that the sweep and the shedding walk, and the server's state. server.cpp and the TLS listener
// instantiate it for their streams.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "libs/concurrent/concurrent.hpp"
#include "libs/text/text.hpp"
#include "libs/web/detail/loop_set.hpp"
#include "libs/web/detail/request_reader.hpp"
#include "libs/web/detail/server.hpp"

namespace qarn::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// A closing connection reads and drops what the client still sends, so that the client sees
// the answer instead of a reset; bounded in bytes and time.
inline constexpr std::size_t kDrainLimit = 1 << 20;
inline constexpr auto kDrainTime = std::chrono::seconds(2);
inline constexpr std::size_t kReadSize = 16 << 10;
// Idle connections closed at a time when descriptors run out.
inline constexpr std::size_t kShedBatch = 32;

using Clock = std::chrono::steady_clock;

inline std::string_view reason(int status) {
  auto s = http::int_to_status(static_cast<unsigned>(status));
  return s == http::status::unknown ? std::string_view() : std::string_view(http::obsolete_reason(s));
}

// "Sun, 06 Nov 1994 08:49:37 GMT", made once a second per thread.
inline std::string_view http_date() {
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

inline bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// A value cannot end the header line early: CR and LF become blanks.
inline void append_header_value(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

inline std::string host_port(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

inline std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// How a connection's stream starts and ends; the TLS stream's are beside the TLS listener.
template <class Stream>
struct StreamOps;

template <>
struct StreamOps<Socket> {
  static constexpr bool kTls = false;
  static Socket& socket(Socket& stream) { return stream; }
};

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
        registries(l.event_loops ? l.event_loops : concurrent::usable_cpus()),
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
  std::vector<std::shared_ptr<const void>> kept;  // what listeners' connections use (TLS contexts); outlives them
  // Last, so it goes first: its threads end while everything they use still exists.
  LoopSet loops;
};

// What the sweep and the shedding see of a connection, whatever its stream.
class Connection : public std::enable_shared_from_this<Connection>, public Exchange {
 public:
  enum class Phase : std::uint8_t { kIdle, kHeader, kBody, kHandler, kWriting, kDraining, kClosed };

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
    return p != Phase::kHandler && p != Phase::kClosed && deadline_ <= now;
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
  std::atomic<Phase> phase_{Phase::kIdle};
  std::atomic<std::int64_t> waiting_since_{0};
  std::int64_t deadline_ = 0;  // the loop's own
};

// The same steps over a plain socket and over TLS. Over TLS the handler's thread never writes:
// a TLS record cut short by a full socket could not be taken back, so the loop writes it all.
template <class Stream>
class StreamConnection final : public Connection {
  using Ops = StreamOps<Stream>;
  static constexpr bool kTls = Ops::kTls;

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
    phase_ = Phase::kClosed;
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
      if (!valid_header_name(h.name) || text::iequals(h.name, "Content-Length") ||
          text::iequals(h.name, "Transfer-Encoding") || text::iequals(h.name, "Connection"))
        continue;
      has_date = has_date || text::iequals(h.name, "Date");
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
      std::lock_guard lock(handover_);
      error_code ec;
      int fd = socket().release(ec);
      if (ec) return fail("web: take connection: " + ec.message());
      taken_ = true;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
  }

  // The first ask of a request starts the watch for its client, so that a handler that never
  // asks (a quick one) costs nothing for it.
  std::stop_token cancellation() const override {
    std::lock_guard lock(handover_);
    if (!watch_asked_) {
      watch_asked_ = true;
      stop_ = std::stop_source();
      // The loop runs this once the handler has it handed on (or when the handler has returned,
      // and then it does nothing). Bytes already read after the request say the client is there.
      if (!pipelined_) asio::post(loop_.context, [self = me(), n = request_no_] { self->watch_client(n); });
    }
    return stop_.get_token();
  }

 private:
  void set_deadline(std::chrono::milliseconds after) { deadline_ = ticks(Clock::now() + after); }

  void wait_for_request(std::chrono::milliseconds timeout) {
    phase_ = Phase::kIdle;
    waiting_since_.store(ticks(Clock::now()), std::memory_order_relaxed);
    set_deadline(timeout);
    if (buffer_.size() == 0) return read_more();
    // A pipelined request is already here; a post keeps a long pipeline off the stack.
    phase_ = Phase::kHeader;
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
      Ops::handshake(stream_, [self = me()](error_code ec) {
        if (ec || self->phase() == Phase::kClosed) return self->close_now();
        self->handshaken_ = true;
        self->read_more();
      });
    }
  }

  void on_read(error_code ec, std::size_t n) {
    if (ec || phase() == Phase::kClosed) return close_now();  // the client went, or its time ran out
    buffer_.commit(n);
    if (phase() == Phase::kIdle) {
      phase_ = Phase::kHeader;
      // The first request's header counts from the connection's start.
      if (!first_request_) set_deadline(server_.limits.header_timeout);
    } else if (phase() == Phase::kBody) {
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
      case RequestReader::Step::kNeedMore:
        if (reader_.header_done() && phase() != Phase::kBody) {
          phase_ = Phase::kBody;
          set_deadline(server_.limits.body_timeout);
        }
        return read_more();
      case RequestReader::Step::kWantsContinue:
        phase_ = Phase::kBody;
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        return write_out(After::kReadBody);
      case RequestReader::Step::kRefused:
        return answer_and_close(reader_.refusal());
      case RequestReader::Step::kComplete:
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

    phase_ = Phase::kHandler;
    {
      std::lock_guard lock(handover_);
      ++request_no_;
      watch_asked_ = false;
      pipelined_ = buffer_.size() > 0;
    }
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
    if (watching_) {
      watching_ = false;
      error_code ignored;
      if (!taken_) socket().cancel(ignored);
    }
    if (broken_ || taken_) return close_now();
    write_out(After::kNextRequest);
  }

  enum class After { kNextRequest, kReadBody };

  void write_out(After after) {
    if (out_written_ == out_.size()) {
      out_.clear();
      out_written_ = 0;
      return written(after);
    }
    phase_ = Phase::kWriting;
    set_deadline(server_.limits.write_timeout);
    // A TLS write takes one record at a time: an offset, so that a large answer is not moved
    // down after each.
    auto rest = asio::buffer(out_.data() + out_written_, out_.size() - out_written_);
    stream_.async_write_some(rest, [self = me(), after](error_code ec, std::size_t n) {
      if (ec || self->phase() == Phase::kClosed) return self->close_now();
      self->out_written_ += n;
      self->write_out(after);
    });
  }

  void written(After after) {
    if (after == After::kReadBody) {
      phase_ = Phase::kBody;
      set_deadline(server_.limits.body_timeout);
      return buffer_.size() > 0 ? parse() : read_more();
    }
    if (!keep_alive_) return close_after_answer();
    wait_for_request(server_.limits.keep_alive_timeout);
  }

  // While the handler of request n runs, a wait for the socket to become readable tells when the
  // client goes. Edge-triggered: after the look that follows each wait, it wakes only for
  // something new, so bytes the client sends meanwhile cost one look each.
  void watch_client(std::uint64_t n) {
    if (n != request_no_ || phase() != Phase::kHandler) return;  // the handler has returned
    std::stop_source stop(std::nostopstate);
    {
      std::lock_guard lock(handover_);  // against take_socket() on the handler's thread
      if (taken_ || stop_.stop_requested()) return;
      stop = stop_;
      watching_ = true;
      socket().async_wait(Socket::wait_read, [self = me(), n](error_code ec) {
        if (ec || n != self->request_no_ || self->phase() != Phase::kHandler) return;
        self->watch_client(n);
      });
      // After arming, so that a close between the last read and the wait is seen too.
      if (!client_gone()) return;
    }
    stop.request_stop();  // the stop's callbacks run here, on the loop, outside the lock
  }

  // A peek could not see an end behind bytes not yet read (a TLS close_notify, a pipelined
  // request), so the socket's hang-up flags decide: the client's FIN, a reset or an error.
  bool client_gone() {
    pollfd p{.fd = socket().native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // The engine's own answers to requests that never reach a handler.
  void answer_and_close(int status) {
    keep_alive_ = false;
    std::string body = fmt::format("{} {}", status, reason(status));
    out_ = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, reason(status), body.size(), body);
    write_out(After::kNextRequest);
  }

  void close_after_answer() {
    phase_ = Phase::kDraining;
    deadline_ = ticks(Clock::now() + kDrainTime);
    if constexpr (kTls) {
      // close_notify, then the client's own within the drain time; a client that sends more
      // instead is cut off.
      Ops::shutdown(stream_, [self = me()](error_code) { self->close_now(); });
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
      if (ec || self->phase() == Phase::kClosed || self->drained_ > kDrainLimit) return self->close_now();
      self->drain();
    });
  }

  Socket& socket() { return Ops::socket(stream_); }

  std::shared_ptr<StreamConnection> me() const {
    return std::static_pointer_cast<StreamConnection>(std::const_pointer_cast<Connection>(shared_from_this()));
  }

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
  // Guards what the handler's thread and the loop both touch while the handler runs: the socket
  // against take_socket(), and the request's cancellation.
  mutable std::mutex handover_;
  mutable std::stop_source stop_;         // made at the request's first ask, requested by the loop
  mutable bool watch_asked_ = false;
  bool pipelined_ = false;                // bytes of a next request were read with this one
  std::uint64_t request_no_ = 0;          // changed by the loop, under handover_
  bool watching_ = false;                 // a readability wait is pending; the loop's own
  std::string out_;  // what is still to be written, from out_written_ on
  std::size_t out_written_ = 0;
  std::size_t drained_ = 0;
};

// Makes the connection of one accepted socket (remote: "ip:port", empty on a unix socket) and
// starts it on its loop.
using StartConnection = std::function<void(Server::State& server, LoopSet::Loop& loop, std::string remote, Socket socket)>;

template <class Stream, class... StreamArgs>
void start_connection(Server::State& server, LoopSet::Loop& loop, std::string remote, StreamArgs&&... stream) {
  auto connection =
      std::make_shared<StreamConnection<Stream>>(server, loop, std::move(remote), std::forward<StreamArgs>(stream)...);
  asio::post(loop.context, [connection] { connection->start(); });
}

// A TCP listener whose accepted sockets become connections through `start`; `keep` lives as long
// as the server (what those connections use).
Result<int> listen_tcp(Server::State& server, std::string_view host, int port, StartConnection start,
                       std::shared_ptr<const void> keep = {});

}  // namespace qarn::web::detail
