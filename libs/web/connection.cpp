#include "libs/web/detail/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "libs/concurrent/concurrent.hpp"
#include "libs/text/text.hpp"
#include "libs/web/detail/request_reader.hpp"

namespace qarn::web::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// A closing connection reads and drops what the client still sends, so that the client sees
// the answer instead of a reset; bounded in bytes and time.
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kReadSize = 16 << 10;
// What a connection's buffer may keep between requests; a request that needed more gives it back.
constexpr std::size_t kKeptRoom = 4 * kReadSize;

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

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

std::span<char> span_of(asio::mutable_buffer buffer) { return {static_cast<char*>(buffer.data()), buffer.size()}; }

}  // namespace

class Connection;

// The connections of one loop, for its timeouts and for shedding idle ones.
struct Registry {
  std::mutex mutex;
  std::list<Connection*> connections;
  bool ending = false;   // the engine ends: connections that start from now on end their handlers too
  bool ticking = false;  // the loop's own
};

// Every step runs on the connection's loop but the handler's send() and cancellation(). A
// transport that writes nothing from the handler's thread (TLS: a record cut short by a full
// socket could not be taken back) leaves the whole answer to the loop.
class Connection final : public std::enable_shared_from_this<Connection>, public Exchange {
 public:
  enum class Phase : std::uint8_t { kIdle, kHeader, kBody, kHandler, kWriting, kDraining, kClosed };

  Connection(Connections& server, LoopSet::Loop& loop, std::string remote, std::unique_ptr<Transport> transport)
      : server_(server),
        loop_(loop),
        registry_(server.registries_[loop.index]),
        transport_(std::move(transport)),
        remote_(std::move(remote)) {}

  ~Connection() override {
    server_.budget_.change(held_.exchange(0), 0);
    if (!registered_) return;  // ended before its loop started it
    std::lock_guard lock(registry_.mutex);
    registry_.connections.erase(place_);
  }

  asio::io_context& context() { return loop_.context; }
  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  std::int64_t waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }
  bool past_deadline(std::int64_t now) const {
    Phase p = phase();
    return p != Phase::kHandler && p != Phase::kClosed && deadline_ <= now;
  }

  void start() {
    bool ending;
    {
      std::lock_guard lock(registry_.mutex);
      place_ = registry_.connections.insert(registry_.connections.end(), this);
      registered_ = true;
      ending = registry_.ending;
    }
    if (ending) end_handlers();
    wait_for_request(server_.limits_.header_timeout);
    if (!registry_.ticking) server_.tick(loop_);
  }

  void close_now() {
    phase_ = Phase::kClosed;
    transport_->close();
    recount();
  }

  // The engine ends: the running handler's cancellation is requested, and that of every handler
  // the connection starts from now on. Any thread.
  void end_handlers() {
    std::stop_source stop(std::nostopstate);
    {
      std::lock_guard lock(handover_);
      ending_ = true;
      if (watch_asked_) stop = stop_;
    }
    stop.request_stop();  // its callbacks run here, outside the lock
  }

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // The number of the request being read, the first being 1; a refusal names the request it
  // measured by it. Any thread.
  std::uint64_t reading() const { return request_no_.load(std::memory_order_acquire) + 1; }

  // A refusal round takes request `request` out of the count, once: the bytes it held; 0 when
  // another round has it already, or when the connection has gone on to a next request.
  // refuse_over_budget() follows on the loop.
  std::size_t give_up_holding(std::uint64_t request) {
    if (request != reading() || chosen_.exchange(request) == request) return 0;
    return held_.exchange(0);
  }

  // On the loop. The pending read, or the parse already posted, refuses the request; one whose
  // "100 Continue" is being written is refused once it is written, and stays out of the count
  // meanwhile, so that no round chooses it again. Nothing is read during that write, so what
  // the request holds goes at once: a client that never reads would keep it for the whole
  // write timeout, uncounted. One that has meanwhile become complete, or gone, is left alone,
  // and so is the request after it: what is still read is counted again.
  void refuse_over_budget(std::uint64_t request) {
    const Phase p = phase();
    const bool continuing = p == Phase::kWriting && reader_.started();
    if (request != reading() || (p != Phase::kHeader && p != Phase::kBody && !continuing)) {
      chosen_.compare_exchange_strong(request, 0);
      return recount();
    }
    refusal_ = reader_.header_done() ? 413 : 431;
    if (!continuing) return transport_->cancel();
    const std::size_t was = holding();
    let_go_of_request();
    server_.freed(was);
  }

  Transport* transport() override { return transport_.get(); }

  // Runs on the handler's thread. What the client does not take at once is kept for the loop.
  Result<void> send(const Request& request, const Response& response) override {
    if (given_up()) return {};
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

    std::array<std::string_view, 2> parts = {head, body_allowed ? std::string_view(response.body) : std::string_view()};
    std::error_code ec;
    std::size_t n = transport_->write_now(parts[0], parts[1], ec);
    if (ec) {
      broken_ = true;
      return fail("write " + remote_ + ": " + ec.message());
    }
    std::size_t from_head = std::min(n, parts[0].size());
    parts[0].remove_prefix(from_head);
    parts[1].remove_prefix(std::min(n - from_head, parts[1].size()));
    out_.assign(parts[0]);
    out_.append(parts[1]);
    return {};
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
      if (!pipelined_) asio::post(loop_.context, [self = me(), n = request_no_.load()] { self->watch_client(n); });
      // No callback can be on a new source yet: nothing runs inside the lock.
      if (ending_) stop_.request_stop();
    }
    return stop_.get_token();
  }

 private:
  // The transport's owner took the socket over: the engine sends nothing more on it.
  bool given_up() const { return transport_->descriptor() < 0; }

  void set_deadline(std::chrono::milliseconds after) { deadline_ = ticks(Clock::now() + after); }

  void wait_for_request(std::chrono::milliseconds timeout) {
    phase_ = Phase::kIdle;
    waiting_since_.store(ticks(Clock::now()), std::memory_order_relaxed);
    set_deadline(timeout);
    if (buffer_.size() == 0) return read_more();
    // A pipelined request is already here; a post keeps a long pipeline off the stack.
    phase_ = Phase::kHeader;
    if (!first_request_) set_deadline(server_.limits_.header_timeout);
    asio::post(loop_.context, [self = me()] { self->parse(); });
  }

  // The room the read takes is counted before it is read into: growing the buffer may double it.
  void read_more() {
    if (!handshaken_) return handshake();
    auto room = span_of(buffer_.prepare(kReadSize));
    recount();
    transport_->read_some(room, [self = me()](std::error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  // Within the first request's header time, which counts from the connection's start.
  void handshake() {
    transport_->handshake([self = me()](std::error_code ec, std::size_t) {
      if (ec || self->phase() == Phase::kClosed) return self->close_now();
      self->handshaken_ = true;
      self->read_more();
    });
  }

  void on_read(std::error_code ec, std::size_t n) {
    if (refusal_ != 0 && phase() != Phase::kClosed) return refuse_now();  // its read was cancelled for it
    if (ec || phase() == Phase::kClosed) return close_now();  // the client went, or its time ran out
    buffer_.commit(n);
    if (phase() == Phase::kIdle) {
      phase_ = Phase::kHeader;
      // The first request's header counts from the connection's start.
      if (!first_request_) set_deadline(server_.limits_.header_timeout);
    } else if (phase() == Phase::kBody) {
      set_deadline(server_.limits_.body_timeout);
    }
    parse();
  }

  void parse() {
    if (refusal_ != 0) return refuse_now();
    std::size_t taken = 0;
    auto bytes = static_cast<const char*>(buffer_.data().data());
    auto step = reader_.feed(std::string_view(bytes, buffer_.size()), taken);
    buffer_.consume(taken);
    switch (step) {
      case RequestReader::Step::kNeedMore:
        if (reader_.header_done() && phase() != Phase::kBody) {
          phase_ = Phase::kBody;
          set_deadline(server_.limits_.body_timeout);
        }
        return read_more();
      case RequestReader::Step::kWantsContinue:
        recount();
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
    // The room a large head took goes with it; bytes of a next request stay.
    if (buffer_.capacity() > kKeptRoom) buffer_.shrink_to_fit();
    recount();
    first_request_ = false;
    if (!server_.loops_.admit_handler()) return answer_and_close(503);

    phase_ = Phase::kHandler;
    {
      std::lock_guard lock(handover_);
      ++request_no_;
      chosen_ = 0;  // a refusal still on its way was meant for the request that is now complete
      watch_asked_ = false;
      pipelined_ = buffer_.size() > 0;
    }
    bool still_driving;
    {
      LoopSet::HandlerRun run(loop_);
      server_.dispatch_(std::move(request), *this);
      still_driving = run.finish();
    }
    server_.loops_.handler_done();
    if (still_driving) return after_answer();
    asio::post(loop_.context, [self = me()] { self->after_answer(); });
  }

  void after_answer() {
    if (watching_) {
      watching_ = false;
      transport_->cancel();
    }
    if (broken_ || given_up()) return close_now();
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
    set_deadline(server_.limits_.write_timeout);
    // A TLS write takes one record at a time: an offset, so that a large answer is not moved
    // down after each.
    std::span<const char> rest(out_.data() + out_written_, out_.size() - out_written_);
    transport_->write_some(rest, [self = me(), after](std::error_code ec, std::size_t n) {
      if (ec || self->phase() == Phase::kClosed) return self->close_now();
      self->out_written_ += n;
      self->write_out(after);
    });
  }

  void written(After after) {
    if (after == After::kReadBody) {
      if (refusal_ != 0) return refuse_now();
      phase_ = Phase::kBody;
      set_deadline(server_.limits_.body_timeout);
      return buffer_.size() > 0 ? parse() : read_more();
    }
    if (!keep_alive_) return close_after_answer();
    wait_for_request(server_.limits_.keep_alive_timeout);
  }

  // While the handler of request n runs, a wait for the socket to become readable tells when the
  // client goes. Edge-triggered: after the look that follows each wait, it wakes only for
  // something new, so bytes the client sends meanwhile cost one look each.
  void watch_client(std::uint64_t n) {
    if (n != request_no_ || phase() != Phase::kHandler) return;  // the handler has returned
    std::stop_source stop(std::nostopstate);
    {
      std::lock_guard lock(handover_);
      if (given_up() || stop_.stop_requested()) return;
      stop = stop_;
      watching_ = true;
      transport_->wait_readable([self = me(), n](std::error_code ec, std::size_t) {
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
    pollfd p{.fd = transport_->descriptor(), .events = POLLIN | POLLRDHUP, .revents = 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // What the unfinished request holds, counted against the engine's budget; on the loop. A
  // request chosen for refusal is no longer counted.
  void recount() {
    std::size_t now = 0;
    Phase p = phase();
    if (reader_.started() && p != Phase::kHandler && p != Phase::kDraining && p != Phase::kClosed &&
        chosen_.load() != reading())
      now = holding();
    std::size_t before = held_.exchange(now);
    if (before == now) return;  // most requests: nothing counted, and no shared count touched
    if (server_.budget_.change(before, now)) server_.refuse_largest();
    else if (now < before) server_.freed(before - now);
  }

  // What the refused request held is out of the count already; its going is told all the same,
  // so that the memory goes back to the system while the clients that caused it still hold on.
  void refuse_now() {
    const std::size_t was = holding();
    answer_and_close(std::exchange(refusal_, 0));
    server_.freed(was);
  }

  // What the unfinished request takes: the room it is read into and what the reader made of it.
  std::size_t holding() const { return buffer_.capacity() + reader_.held(); }

  // Drops the request read so far and the bytes received after it. No read may be pending: it
  // reads into the buffer.
  void let_go_of_request() {
    reader_.reset();
    buffer_ = boost::beast::flat_buffer();
  }

  // The engine's own answers to requests that never reach a handler. Nothing is read any more:
  // what the request held goes at once. No read is pending when this is called.
  void answer_and_close(int status) {
    let_go_of_request();
    recount();
    keep_alive_ = false;
    std::string body = fmt::format("{} {}", status, reason(status));
    out_ = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, reason(status), body.size(), body);
    write_out(After::kNextRequest);
  }

  // The end of sending (over TLS a close_notify, then the client's own within the drain time),
  // then what the client still sends is dropped.
  void close_after_answer() {
    phase_ = Phase::kDraining;
    deadline_ = ticks(Clock::now() + kDrainTime);
    transport_->shutdown([self = me()](std::error_code ec, std::size_t) {
      if (ec || self->phase() == Phase::kClosed) return self->close_now();
      self->buffer_.clear();
      self->drain();
    });
  }

  void drain() {
    transport_->read_some(span_of(buffer_.prepare(kReadSize)), [self = me()](std::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->phase() == Phase::kClosed || self->drained_ > kDrainLimit) return self->close_now();
      self->drain();
    });
  }

  std::shared_ptr<Connection> me() const { return std::const_pointer_cast<Connection>(shared_from_this()); }

  Connections& server_;
  LoopSet::Loop& loop_;
  Registry& registry_;
  std::list<Connection*>::iterator place_;
  bool registered_ = false;
  std::atomic<Phase> phase_{Phase::kIdle};
  std::atomic<std::int64_t> waiting_since_{0};
  std::int64_t deadline_ = 0;  // the loop's own

  std::unique_ptr<Transport> transport_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  RequestReader reader_;
  bool handshaken_ = false;
  bool first_request_ = true;
  bool keep_alive_ = false;
  bool http10_ = false;
  bool broken_ = false;
  std::atomic<std::size_t> held_{0};   // counted against the budget; see recount()
  std::atomic<std::uint64_t> chosen_{0};  // the request a refusal round chose; 0: none
  int refusal_ = 0;  // the loop's own: the status that refuses the request at its next step; 0: none
  // Guards what the handler's thread and the loop both touch while the handler runs: the
  // request's cancellation.
  mutable std::mutex handover_;
  bool ending_ = false;                   // the engine ends
  mutable std::stop_source stop_;         // made at the request's first ask, requested by the loop
  mutable bool watch_asked_ = false;
  bool pipelined_ = false;                // bytes of a next request were read with this one
  // Requests handed to handlers; changed by the loop, under handover_.
  std::atomic<std::uint64_t> request_no_{0};
  bool watching_ = false;                 // a readability wait is pending; the loop's own
  std::string out_;  // what is still to be written, from out_written_ on
  std::size_t out_written_ = 0;
  std::size_t drained_ = 0;
};

Connections::Connections(Dispatch dispatch, const Limits& limits)
    : dispatch_(std::move(dispatch)),
      limits_(limits),
      budget_(limits.unfinished_request_budget),
      registries_(limits.event_loops ? limits.event_loops : concurrent::usable_cpus()),
      loops_(registries_.size(), limits_.max_handlers, limits_.spare_thread_idle) {}

Connections::~Connections() {
  // A handler that waits on a peer without a deadline would hold the loops' end for ever.
  for (auto& registry : registries_) {
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(registry.mutex);
      registry.ending = true;
      for (Connection* c : registry.connections)
        if (auto alive = c->weak_from_this().lock()) connections.push_back(std::move(alive));
    }
    for (auto& c : connections) c->end_handlers();
  }
}

void Connections::refuse_largest() {
  budget_.run_round([this] { refusal_round(); });
}

void Connections::refusal_round() {
  if (budget_.total() <= budget_.budget()) return;  // a round before this one made room already
  std::vector<RequestBudget::Holding> holdings;
  struct Measured {
    std::weak_ptr<Connection> connection;
    std::uint64_t request;
  };
  std::vector<Measured> who;
  for (auto& registry : registries_) {
    std::lock_guard lock(registry.mutex);
    for (Connection* c : registry.connections) {
      // The request first: bytes read after it may be those of a next one, which the refusal
      // then spares.
      std::uint64_t request = c->reading();
      if (std::size_t bytes = c->held(); bytes > 0) {
        holdings.push_back({bytes, c->waiting_since(), who.size()});
        who.push_back({c->weak_from_this(), request});
      }
    }
  }
  std::size_t count = budget_.order_for_refusal(holdings, budget_.total());
  for (std::size_t i = 0; i < count; ++i) {
    const Measured& m = who[holdings[i].index];
    auto c = m.connection.lock();
    if (!c) continue;
    budget_.change(c->give_up_holding(m.request), 0);
    asio::post(c->context(), [c, request = m.request] { c->refuse_over_budget(request); });
  }
}

void Connections::freed(std::size_t bytes) {
  // A few MiB at a time: ordinary requests, which hold a few KiB each, do not wake the monitor.
  constexpr std::size_t kWorthHandingBack = 8 << 20;
  if (freed_.fetch_add(bytes, std::memory_order_relaxed) + bytes < kWorthHandingBack) return;
  freed_.store(0, std::memory_order_relaxed);
  loops_.memory_freed();
}

void Connections::start(LoopSet::Loop& loop, std::string remote, std::unique_ptr<Transport> transport) {
  auto connection = std::make_shared<Connection>(*this, loop, std::move(remote), std::move(transport));
  asio::post(loop.context, [connection] { connection->start(); });
}

std::chrono::milliseconds Connections::sweep_interval() const {
  auto shortest = std::min({limits_.header_timeout, limits_.keep_alive_timeout, limits_.body_timeout,
                            limits_.write_timeout, std::chrono::milliseconds(kDrainTime)});
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

void Connections::sweep(LoopSet::Loop& loop) {
  Registry& registry = registries_[loop.index];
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

void Connections::tick(LoopSet::Loop& loop) {
  registries_[loop.index].ticking = true;
  loop.tick.expires_after(sweep_interval());
  loop.tick.async_wait([this, &loop](boost::system::error_code ec) {
    if (ec) {
      registries_[loop.index].ticking = false;
      return;
    }
    sweep(loop);
  });
}

std::size_t Connections::shed_idle(std::size_t count) {
  std::vector<std::pair<std::int64_t, std::weak_ptr<Connection>>> idle;
  for (auto& registry : registries_) {
    std::lock_guard lock(registry.mutex);
    for (Connection* c : registry.connections)
      if (c->phase() == Connection::Phase::kIdle) idle.emplace_back(c->waiting_since(), c->weak_from_this());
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
      if (c->phase() == Connection::Phase::kIdle) c->close_now();
    });
  }
  return shed;
}

}  // namespace qarn::web::detail
