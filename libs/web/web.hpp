#pragma once
// The HTTP engine both programs stand on.
//
//  - routing with groups, path parameters (":id") and a trailing catch-all ("/*p");
//  - a middleware chain run around every request, also for redirects and 404s;
//  - a path that differs from a route only by a trailing slash is redirected (301 GET, 307 other);
//  - unknown path, or a known path with another method: 404 "404 page not found" (text/plain);
//  - crash recovery, the innermost part of the chain: an exception escaping a handler is reported
//    with its stack on standard error and answered 500 with an empty body;
//  - the answer goes to the connection when the handler returns, still inside the chain: what
//    the client does not take at once is written later by the loop, so the handler's thread is
//    free at once; a client connection found broken on handing it over joins the request's
//    private errors (no report, the status stays), so middleware sees it after next();
//  - routes may be added and removed while the engine serves; lookups are never disturbed;
//  - requests are read asynchronously on one event loop per usable CPU; a handler runs on the thread
//    that read its request, and a handler that holds that thread for more than a moment gets
//    the loop handed to a spare thread, so a slow handler costs only its own thread and idle
//    keep-alive connections cost none (see Limits for the bounds);
//  - malformed HTTP gets 400 and the connection is closed, as does framing that two readers
//    could understand differently (a Transfer-Encoding that does not end in chunked, or any in
//    HTTP/1.0; a folded header line); bodies above 1 MiB get 413, headers above 1 MiB 431, and
//    a request beyond the handler limit 503 (these answers do not pass through the middleware);
//  - what unfinished requests hold together is bounded (Limits): past the bound, those that hold
//    the most get 431 (413 once their head is complete) and are closed;
//  - memory that requests and spare threads freed goes back to the system within seconds;
//  - when accepting fails for lack of descriptors, the connections that have waited longest for
//    a request are closed to make room;
//  - a handler may ask for its request's cancellation, requested when the client goes while it
//    runs, and for every running handler when the engine is destroyed (Context::cancellation);
//    no deadline comes with it;
//  - HTTP/1.1 and 1.0, keep-alive, "Expect: 100-continue"; HEAD is routed like any method;
//  - a listener may put a layer of its own between the socket and the connection (a Transport,
//    made by the listener's TransportFactory: TLS, or a test's direct access to the socket); the
//    same rules, bounds and answers apply over it, and its handshake counts toward the first
//    request's header time.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/json/json.hpp"

namespace boost::asio {
class io_context;
}

namespace qarn::web {

// Release mode silences the engine's debug lines (routes mounted, listen address) on
// standard output. Set before any engine exists.
void set_release_mode(bool release);
bool release_mode();

// Bounds on what clients may hold; the defaults are those of common web servers.
inline constexpr std::chrono::milliseconds kHeaderTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kKeepAliveTimeout = std::chrono::seconds(75);
inline constexpr std::chrono::milliseconds kBodyTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kWriteTimeout = std::chrono::seconds(60);
inline constexpr std::size_t kMaxHandlers = 4096;
inline constexpr std::chrono::milliseconds kSpareThreadIdle = std::chrono::seconds(30);
// 64 max-size heads, or thousands of ordinary ones: little beside what a small box has, and
// far more than its clients send at once.
inline constexpr std::size_t kUnfinishedRequestBudget = std::size_t{64} << 20;

struct Limits {
  // The whole request header, from the connection's start or from the first byte of a request
  // that follows another on the connection.
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  // A connection waiting for its next request.
  std::chrono::milliseconds keep_alive_timeout = kKeepAliveTimeout;
  // A request body, or an answer being written, that makes no progress.
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  // Handlers running at once; one more request is answered 503 at once.
  std::size_t max_handlers = kMaxHandlers;
  // What every unfinished request holds together: the room their heads are read into and the
  // bodies read before their handlers run (each request is bounded on its own as well: 1 MiB of
  // head, 1 MiB of body). Beyond it, the requests that hold the most are refused (431, or 413 once
  // their head is complete) and their connections closed, until they hold three quarters of it.
  std::size_t unfinished_request_budget = kUnfinishedRequestBudget;
  // A reserve of spare threads (one per loop) ends when the pool has not needed it for this
  // long; spares beyond it end after a second without work.
  std::chrono::milliseconds spare_thread_idle = kSpareThreadIdle;
  // Event loops; 0: one per CPU the process may use (its CPU affinity, lowered to its control
  // group's CPU quota rounded up), at least one. A side server that is rarely used needs one.
  std::size_t event_loops = 0;
};

// Raises the soft limit of open descriptors to the hard limit, so that many idle clients do
// not starve the rest; call at program start.
void raise_descriptor_limit();

// The byte stream under one connection. The engine's own is the accepted socket; a listener
// given a TransportFactory serves over what the factory makes of each accepted socket instead.
// Every call comes on the connection's event loop, but descriptor() and write_now(), which also
// come from the handler's thread while the loop does nothing else with the stream; every
// completion runs on that loop, and only those of handshake() and shutdown() may run inside the
// call that started them.
class Transport {
 public:
  using Done = std::function<void(std::error_code error, std::size_t bytes)>;
  virtual ~Transport() = default;

  // The socket underneath, whose hang-up tells that the client went while a handler runs; below
  // 0 once the engine may no longer use it: the engine then sends nothing more and closes.
  virtual int descriptor() const = 0;
  // Before the first read; a failure closes the connection. The default has nothing to do.
  virtual void handshake(Done done) { done({}, 0); }
  virtual void read_some(std::span<char> into, Done done) = 0;
  virtual void write_some(std::span<const char> from, Done done) = 0;
  // Writes what fits of head, then body, at once without blocking and returns its size; the
  // loop writes the rest with write_some(). The default writes nothing (for a stream that could
  // not take back half a write).
  virtual std::size_t write_now(std::string_view head, std::string_view body, std::error_code& error);
  // Done when the socket has something to read, or has been closed or reset.
  virtual void wait_readable(Done done) = 0;
  virtual void cancel() = 0;  // pending operations complete with an error
  // Ends the sending side; with no error the engine then reads and drops what the client still
  // sends, for a bounded time.
  virtual void shutdown(Done done) = 0;
  virtual void close() = 0;
};

// Makes the transport of one accepted socket, which it owns from then on (non-blocking; its
// completions must run on `loop`, the connection's). Null refuses the socket.
using TransportFactory = std::function<std::unique_ptr<Transport>(int socket, boost::asio::io_context& loop)>;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;      // "GET"
  std::string target;      // as sent: path and query
  std::string path;        // decoded path without the query
  std::string raw_query;   // after "?", undecoded
  std::vector<Header> headers;
  std::string body;
  std::string remote_address;  // "ip:port" ("[::1]:40312" for IPv6); empty on a unix socket
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // content type included once set
  std::string body;
  bool written = false;         // a render call has produced the answer
};

namespace detail {
class Exchange;
}

class Context {
 public:
  Context(Request request, std::vector<std::pair<std::string, std::string>> params);

  const Request& request() const { return request_; }
  // First value of a header, name matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  // A path parameter (":name" or catch-all "*name"; a catch-all keeps its leading "/").
  std::string param(std::string_view name) const;
  // A decoded query parameter's first value; empty when absent.
  std::string query(std::string_view name) const;

  Response& response() { return response_; }
  // Replaces every value of the header (name matched without regard to case).
  void set_header(std::string name, std::string value);

  // The JSON answer; a value that cannot be written as JSON answers 500 with the error's text,
  // and that error joins the private errors.
  template <class T>
  void json(int status, const T& value) {
    json::Writer w;
    write_json(w, value);
    auto encoded = std::move(w).finish();
    if (encoded) {
      json_text(status, std::move(*encoded));
    } else {
      text(500, encoded.error().message());
      private_errors_.push_back(encoded.error().message());
    }
  }
  void json_text(int status, std::string encoded);  // already encoded JSON
  void text(int status, std::string_view body);     // "text/plain; charset=utf-8"
  void html(int status, std::string body);          // "text/html; charset=utf-8"
  // Any status, content type and body, copied through as given. The engine owns the framing
  // headers: Content-Length, Transfer-Encoding and Connection set here are replaced by its own.
  void data(int status, std::string content_type, std::string body);
  void status(int status);                          // status with an empty body

  // Requested once the client has gone while the handler runs (its connection closed, its
  // sending side shut, or reset; bytes it sends meanwhile do not count), and when the engine is
  // destroyed while it runs: work done only for this answer may stop early. The engine watches
  // for the client from the first call on, once the handler has held its thread for a moment.
  // Callbacks of the stop run on an engine loop, or on the thread that destroys the engine:
  // they only signal (cancel a call, wake a wait), never block. Never requested in
  // serve_for_test.
  std::stop_token cancellation() const;

  // The request's private errors (added by the engine only).
  std::vector<std::string>& private_errors() { return private_errors_; }

  // The transport the request came over; null in serve_for_test.
  Transport* transport() const;

 private:
  friend class Engine;
  Request request_;
  std::vector<std::pair<std::string, std::string>> params_;
  Response response_;
  std::vector<std::string> private_errors_;
  detail::Exchange* exchange_ = nullptr;
};

using Handler = std::function<void(Context&)>;
using Next = std::function<void()>;
// Runs around the rest of the chain by calling next(); one that does not call it ends the
// request with whatever answer it set.
using Middleware = std::function<void(Context&, const Next&)>;

class Engine;

class Group {
 public:
  Group(Engine& engine, std::string prefix) : engine_(&engine), prefix_(std::move(prefix)) {}
  void get(std::string_view path, Handler h);
  void post(std::string_view path, Handler h);
  void handle(std::string_view method, std::string_view path, Handler h);
  Group group(std::string_view path) const;

 private:
  Engine* engine_;
  std::string prefix_;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void use(Middleware m);  // appended to the chain; set before routes are added
  void set_limits(const Limits& limits);  // before listening
  // This engine writes no debug lines in any mode: for a program's side server, whose routes
  // and address are not the program's own API. Call before adding routes.
  void silence_debug_lines();
  void get(std::string_view path, Handler h) { handle("GET", path, std::move(h)); }
  void post(std::string_view path, Handler h) { handle("POST", path, std::move(h)); }
  // Safe to call while serving. A conflicting route is a programming error (throws).
  void handle(std::string_view method, std::string_view path, Handler h);
  // Takes back a route, named as it was added ("/x/:id", "/x/*p"); its path then answers as
  // any unknown path does. Safe to call while serving: a request already routed to it runs
  // to its end. False when there is no such route.
  bool remove(std::string_view method, std::string_view path);
  Group group(std::string_view prefix) { return Group(*this, std::string(prefix)); }

  // Serves until the listener fails; returns that failure (a resolve or bind error at once).
  // An empty host listens on every interface.
  Result<void> run(std::string_view host, int port);

  // run() in two steps: listen() binds and returns the port bound (0 picks a free one);
  // serve() serves every bound listener until one fails or stop() is called. With a factory,
  // the listener's connections go over the transports it makes; `protocol` names what they
  // speak in the debug line ("HTTPS").
  Result<int> listen(std::string_view host, int port, TransportFactory factory = {},
                     std::string_view protocol = "HTTP");
  Result<void> listen_unix(std::string_view socket_path, TransportFactory factory = {},
                           std::string_view protocol = "HTTP");
  Result<void> serve();
  // Closes the listeners: serve() returns "http: Server closed". Connections and handlers in
  // flight are ended when the engine is destroyed, which requests the cancellation of every
  // running handler and then waits for them.
  void stop();

  // Runs one request through routing and middleware without a socket (tests, benchmarks).
  // A request without a path takes its path and query from the target.
  Response serve_for_test(Request request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class Group;
};

// Middleware: the per-request access log on standard output (cidwatch in debug mode).
Middleware access_log();

}  // namespace qarn::web
