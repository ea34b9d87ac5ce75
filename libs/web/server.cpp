/*
 * Accepts TCP and Unix clients and hands their sockets to the connection layer, spread over its
 * event loops. listen_tcp() and listen_unix() bind at once and store an AcceptLoop; serve() starts
 * the stored loops, blocks until one ends or stop() is called, then closes them all and returns
 * the reason as a failure. The acceptors run on strands of loop 0 while serve() sleeps on a
 * condition variable. State's mutex guards the listeners, the stop flag and the reason that they
 * share.
 */
#include "libs/web/detail/server.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "libs/web/detail/connection.hpp"
#include "libs/web/detail/socket_transport.hpp"

namespace qarn::web::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A dual-stack socket reports IPv4 clients as mapped IPv6 addresses; unwrapping them gives the
// same text as an IPv4 listener would.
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

// Connections taken from the backlog at once, beyond the one an accept completed with.
constexpr int kAcceptBatch = 64;

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category());
}

// These say nothing against the listening socket itself, so on_accept() pauses and tries again.
// connection_aborted, for one, is a client that left before it was accepted.
bool temporary_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again;
}

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void start() = 0;
  virtual void close() = 0;
};

}  // namespace

struct Server::State {
  State(Dispatch dispatch, const Limits& limits) : connections(std::move(dispatch), limits) {}

  void listener_ended(Error why) {
    std::lock_guard lock(mutex);
    // The first reason stays: closing the other listeners brings further calls, which must not
    // replace it.
    if (!ended) ended = std::move(why);
    ended_cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable ended_cv;
  std::optional<Error> ended;
  bool stopped = false;
  std::vector<std::shared_ptr<Listener>> listeners;
  // Last, so it goes first: the loops end while everything they use still exists.
  Connections connections;
};

namespace {

template <class Protocol>
class AcceptLoop : public Listener, public std::enable_shared_from_this<AcceptLoop<Protocol>> {
 public:
  // The acceptor's executor is a strand: close() may come while an accept completes.
  AcceptLoop(Server::State& server, typename Protocol::acceptor acceptor, TransportFactory factory)
      : server_(server),
        acceptor_(std::move(acceptor)),
        retry_(acceptor_.get_executor()),
        factory_(std::move(factory)) {
    error_code ignored;
    acceptor_.non_blocking(true, ignored);  // for the batches of on_accept()
  }

  void start() override {
    asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] { self->accept(); });
  }

  void close() override {
    // Either an accept or the retry timer is pending, and closing ends whichever it is; its
    // handler then reports through listener_ended(). A repeated close() finds the acceptor closed
    // already and changes nothing.
    asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

 private:
  void accept() {
    // The socket is created on the loop that will serve it, though the completion runs on the
    // acceptor's strand.
    auto& loop = server_.connections.loops().upcoming_loop();
    acceptor_.async_accept(loop.context, [self = this->shared_from_this(), &loop](error_code ec,
                                                                                 typename Protocol::socket socket) {
      self->on_accept(ec, loop, std::move(socket));
    });
  }

  // One call starts at most 64 connections, the completed one included, before the next accept is
  // armed.
  void on_accept(error_code ec, LoopSet::Loop& loop, typename Protocol::socket socket) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      start(std::move(socket), loop);
      // What else waits in the backlog is taken now, a batch at a time: at one accept per turn
      // of a busy loop, the last client of a burst would wait for all the work before it.
      for (int i = 1; i < kAcceptBatch; ++i) {
        auto& next = server_.connections.loops().upcoming_loop();
        typename Protocol::socket more(next.context);
        acceptor_.accept(more, ec);
        if (ec) break;  // none waits, or a failure that the next accept meets again
        start(std::move(more), next);
      }
      return accept();
    }
    // If close() ran while a successful accept was queued, the next accept() meets a closed
    // acceptor and fails with a code other than operation_aborted, hence the is_open() test.
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) {
      return server_.listener_ended(Error("http: Server closed"));
    }
    // When shed_idle() reports that it gave some up, the accept is tried again after 1 ms and the
    // backoff starts over.
    if (out_of_descriptors(ec) && server_.connections.shed_idle(kShedBatch) > 0) {
      backoff_ = std::chrono::milliseconds(0);
      return retry_after(std::chrono::milliseconds(1));
    }
    if (temporary_accept_error(ec)) {
      // The pause runs 5, 10, 20 ms and so on to 640, then stays at 1000; the next successful
      // accept sets it back to 0.
      backoff_ = std::min(std::max(backoff_ * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      return retry_after(backoff_);
    }
    server_.listener_ended(Error("accept: " + ec.message()));
  }

  void start(typename Protocol::socket socket, LoopSet::Loop& loop) {
    server_.connections.loops().took_turn(loop);
    std::string remote;
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      // The client may be gone already; the connection still starts, with an empty remote text, as
      // Unix clients have.
      auto ep = socket.remote_endpoint(ignored);
      if (!ignored) remote = endpoint_text(ep);
    }
    error_code ignored;
    // SocketTransport::write_now() counts on this: on a blocking socket it would wait for a slow
    // client.
    socket.non_blocking(true, ignored);
    if (auto transport = transport_of(std::move(socket), loop))
      server_.connections.start(loop, std::move(remote), std::move(transport));
  }

  // A factory that fails (out of memory) costs only this connection.
  std::unique_ptr<Transport> transport_of(typename Protocol::socket socket, LoopSet::Loop& loop) {
    if (!factory_) return std::make_unique<SocketTransport>(Socket(std::move(socket)));
    error_code ec;
    // After release() the socket object no longer closes the descriptor, and nothing below does;
    // it is the factory's to own.
    int fd = socket.release(ec);
    if (ec) return nullptr;
    try {
      return factory_(fd, loop.context);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  void retry_after(std::chrono::milliseconds wait) {
    retry_.expires_after(wait);
    retry_.async_wait([self = this->shared_from_this()](error_code ec) {
      // A timer that had already expired when close() cancelled it arrives without an error, so
      // the acceptor is checked as well.
      if (ec || !self->acceptor_.is_open()) return self->server_.listener_ended(Error("http: Server closed"));
      self->accept();
    });
  }

  Server::State& server_;
  typename Protocol::acceptor acceptor_;
  // Takes its executor from acceptor_, so it must be declared after it; both then run on one
  // strand.
  asio::steady_timer retry_;
  TransportFactory factory_;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace

Server::Server(Dispatch dispatch, const Limits& limits)
    : state_(std::make_unique<State>(std::move(dispatch), limits)) {}

Server::~Server() {
  // Comes before the lock because stop() takes the same mutex, which is not recursive.
  stop();
  std::lock_guard lock(state_->mutex);
  // Acceptors must go before their loop; pending operations still holding one keep it alive
  // until the loop ends them.
  state_->listeners.clear();
}

// With port 0 the system chooses, and the result is the port really bound. Clients can queue from
// listen() on, but are accepted once serve() starts the listeners it finds, so listeners are added
// before it.
Result<int> Server::listen_tcp(std::string_view host, int port, TransportFactory factory) {
  using asio::ip::tcp;
  auto& ctx = state_->connections.loops().loop(0).context;
  std::string where = host_port(host, port);
  error_code ec;
  tcp::endpoint endpoint;
  // An empty host means every interface: one IPv6 socket that also takes IPv4, once v6_only is
  // turned off below.
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else if (auto address = asio::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail("listen tcp: lookup " + std::string(host) + ": " + ec.message());
    // A successful resolve gives at least one result; it stands unless an IPv4 one is found.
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
  // Must come before bind(). It lets a restarted server take its port while old connections are
  // still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("listen tcp " + where + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + where + ": listen: " + ec.message());
  int bound = acceptor.local_endpoint(ec).port();

  std::lock_guard lock(state_->mutex);
  state_->listeners.push_back(std::make_shared<AcceptLoop<tcp>>(*state_, std::move(acceptor), std::move(factory)));
  return bound;
}

Result<void> Server::listen_unix(std::string_view path, TransportFactory factory) {
  using asio::local::stream_protocol;
  auto& ctx = state_->connections.loops().loop(0).context;
  std::string where = "listen unix " + std::string(path) + ": ";
  // sun_path also needs room for the ending zero, and asio's endpoint would throw on a longer path
  // instead of returning an error.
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
  state_->listeners.push_back(
      std::make_shared<AcceptLoop<stream_protocol>>(*state_, std::move(acceptor), std::move(factory)));
  return {};
}

Result<void> Server::serve() {
  std::unique_lock lock(state_->mutex);
  if (state_->listeners.empty()) return fail("http: no listener");
  if (!state_->stopped)
    for (auto& l : state_->listeners) l->start();
  else if (!state_->ended)
    state_->ended = Error("http: Server closed");
  // Waiting releases the mutex, which the accept loops need in listener_ended(). start() merely
  // posts, so calling it under the lock does not block. After an earlier stop() the reason is set
  // and this returns at once.
  state_->ended_cv.wait(lock, [&] { return state_->ended.has_value(); });
  for (auto& l : state_->listeners) l->close();
  return fail(*state_->ended);
}

void Server::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  for (auto& l : state_->listeners) l->close();
  // Setting the reason here lets serve() return without waiting for a loop to report. Connections
  // already started are not touched; they end when State is destroyed.
  if (!state_->ended) state_->ended = Error("http: Server closed");
  state_->ended_cv.notify_all();
}

}  // namespace qarn::web::detail
