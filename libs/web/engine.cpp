#include <sys/resource.h>

#include <array>
#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "libs/text/text.hpp"
#include "libs/web/detail/crash_report.hpp"
#include "libs/web/detail/output.hpp"
#include "libs/web/detail/router.hpp"
#include "libs/web/detail/server.hpp"
#include "libs/web/detail/uri.hpp"
#include "libs/web/web.hpp"

namespace qarn::web {

namespace {

// Runs the middleware in order around `last`.
template <class Last>
class Chain {
 public:
  Chain(const std::vector<Middleware>& middleware, Context& ctx, Last& last)
      : middleware_(middleware), ctx_(ctx), last_(last) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  void run() {
    if (index_ < middleware_.size()) {
      const Middleware& m = middleware_[index_++];
      m(ctx_, next_);
    } else if (!last_ran_) {
      last_ran_ = true;
      last_();
    }
  }

 private:
  const std::vector<Middleware>& middleware_;
  Context& ctx_;
  Last& last_;
  std::size_t index_ = 0;
  bool last_ran_ = false;
  const Next next_{[this] { run(); }};
};

void answer_not_found(Context& c) { c.data(404, "text/plain", "404 page not found"); }

// To the same path as sent, with its trailing slash dropped ("/" or "%2F") or one added.
void answer_redirect(Context& c) {
  const Request& r = c.request();
  std::string location(detail::raw_path(r.target));
  if (!r.path.empty() && r.path.back() == '/') location.resize(location.size() - (location.back() == '/' ? 1 : 3));
  else location += '/';
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  c.set_header("Location", std::move(location));
  c.status(r.method == "GET" ? 301 : 307);
}

// Call from inside a catch block.
void recover(Context& c) {
  detail::report_crash(c.request());
  Response& r = c.response();
  r.status = 500;
  r.body.clear();
  std::erase_if(r.headers, [](const Header& h) { return text::iequals(h.name, "Content-Type"); });
  r.written = true;
}

std::string join_paths(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.front() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace

struct Engine::Impl {
  // What a request needs to be routed; replaced whole on every change, never modified.
  struct Snapshot {
    detail::RouteTable routes;
    std::vector<Middleware> middleware;
  };

  // A request routes on the snapshot it loaded, which keeps its handler alive to the request's
  // end; a change builds the next snapshot aside and publishes it. Each thread loads from a
  // shard of its own, as a load of an atomic shared_ptr holds a short lock that threads
  // serving at once would otherwise queue on; a change publishes in every shard before it
  // returns.
  struct alignas(64) Shard {
    std::atomic<std::shared_ptr<const Snapshot>> current;
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards;
  std::mutex change_mutex;  // one change at a time

  Impl() {
    auto first = std::make_shared<const Snapshot>();
    for (auto& shard : shards) shard.current.store(first);
  }

  static std::size_t own_shard() {
    static std::atomic<std::size_t> threads{0};
    thread_local std::size_t mine = threads.fetch_add(1, std::memory_order_relaxed) % kShards;
    return mine;
  }

  std::shared_ptr<const Snapshot> snapshot() const {
    return shards[own_shard()].current.load(std::memory_order_acquire);
  }

  std::atomic<bool> quiet{false};
  void debug_line(std::string_view text) const {
    if (!quiet.load(std::memory_order_relaxed)) detail::debug_line(text);
  }

  std::mutex server_mutex;
  Limits limits;
  std::unique_ptr<detail::Server> server;

  template <class Change>
  std::shared_ptr<const Snapshot> change(Change&& make) {
    // Released after the lock: the last owner of a handler may be something that changes
    // the routes itself as it goes.
    std::shared_ptr<const Snapshot> old;
    std::lock_guard one_at_a_time(change_mutex);
    std::shared_ptr<const Snapshot> next = std::make_shared<const Snapshot>(make(*snapshot()));
    for (auto& shard : shards) old = shard.current.exchange(next, std::memory_order_acq_rel);
    return next;
  }

  detail::Server& the_server() {
    std::lock_guard lock(server_mutex);
    if (!server)
      server = std::make_unique<detail::Server>(
          [this](Request&& request, detail::Exchange& exchange) { dispatch(std::move(request), &exchange, nullptr); },
          limits);
    return *server;
  }

  // The first listener starts the loops' threads: a system that refuses them is the listener's
  // failure, not the program's end.
  Result<detail::Server*> started_server() {
    try {
      return &the_server();
    } catch (const std::system_error& e) {
      return fail(fmt::format("web: start the event loops: {}", e.what()));
    }
  }

  // Routes one request through the middleware to its handler (or the redirect, or the 404)
  // and sends the answer through `exchange`; without one the answer goes to `out`.
  void dispatch(Request&& request, detail::Exchange* exchange, Response* out) {
    std::shared_ptr<const Snapshot> snapshot = this->snapshot();
    const Handler* handler = nullptr;
    detail::Params params;
    bool redirect = false;
    if (auto match = snapshot->routes.find(request.method, request.path)) {
      handler = match->handler;
      params = std::move(match->params);
    } else {
      redirect = snapshot->routes.has_slash_variant(request.method, request.path);
    }

    Context ctx(std::move(request), std::move(params));
    ctx.exchange_ = exchange;
    bool sent = false;
    auto send = [&] {
      if (std::exchange(sent, true) || exchange == nullptr) return;
      if (auto r = exchange->send(ctx.request(), ctx.response()); !r) ctx.private_errors().push_back(r.error().message());
    };
    auto innermost = [&] {
      try {
        if (handler != nullptr) (*handler)(ctx);
        else if (redirect) answer_redirect(ctx);
        else answer_not_found(ctx);
      } catch (...) {
        recover(ctx);
      }
      send();
    };

    detail::ThrowStackScope keep_throw_stacks;
    try {
      Chain chain(snapshot->middleware, ctx, innermost);
      chain.run();
    } catch (...) {
      // A middleware failed; the answer can only change if it has not gone out yet.
      if (!sent) recover(ctx);
      else detail::report_crash(ctx.request());
    }
    send();
    if (out != nullptr) *out = std::move(ctx.response());
  }
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}

Engine::~Engine() {
  impl_->server.reset();
  // The handlers go while the engine still stands: what they own may remove routes until
  // it is destroyed.
  impl_->change([](const Impl::Snapshot&) { return Impl::Snapshot{}; });
}

void Engine::use(Middleware m) {
  impl_->change([&](const Impl::Snapshot& old) {
    Impl::Snapshot next = old;
    next.middleware.push_back(std::move(m));
    return next;
  });
}

void Engine::handle(std::string_view method, std::string_view path, Handler h) {
  auto next = impl_->change([&](const Impl::Snapshot& old) {
    return Impl::Snapshot{old.routes.with(method, path, std::move(h)), old.middleware};
  });
  impl_->debug_line(fmt::format("{:<6} {:<25} --> {} handlers", method, path, next->middleware.size() + 1));
}

bool Engine::remove(std::string_view method, std::string_view path) {
  bool removed = false;
  impl_->change([&](const Impl::Snapshot& old) {
    auto routes = old.routes.without(method, path);
    removed = routes.has_value();
    return routes ? Impl::Snapshot{std::move(*routes), old.middleware} : old;
  });
  return removed;
}

void Engine::silence_debug_lines() { impl_->quiet.store(true, std::memory_order_relaxed); }

void Engine::set_limits(const Limits& limits) {
  std::lock_guard lock(impl_->server_mutex);
  impl_->limits = limits;
}

Result<int> Engine::listen(std::string_view host, int port, TransportFactory factory, std::string_view protocol) {
  impl_->debug_line(fmt::format("Listening and serving {} on {}:{}", protocol, host, port));
  auto server = impl_->started_server();
  if (!server) return fail(server.error());
  return (*server)->listen_tcp(host, port, std::move(factory));
}

Result<void> Engine::listen_unix(std::string_view socket_path, TransportFactory factory, std::string_view protocol) {
  impl_->debug_line(fmt::format("Listening and serving {} on unix:{}", protocol, socket_path));
  auto server = impl_->started_server();
  if (!server) return fail(server.error());
  return (*server)->listen_unix(socket_path, std::move(factory));
}

Result<void> Engine::serve() {
  auto server = impl_->started_server();
  if (!server) return fail(server.error());
  return (*server)->serve();
}

void Engine::stop() {
  std::lock_guard lock(impl_->server_mutex);
  if (impl_->server) impl_->server->stop();
}

Result<void> Engine::run(std::string_view host, int port) {
  if (auto bound = listen(host, port); !bound) return fail(bound.error());
  return serve();
}

Response Engine::serve_for_test(Request request) {
  if (request.path.empty()) {
    request.path = detail::percent_decode(detail::raw_path(request.target), false).value_or("");
    request.raw_query = std::string(detail::raw_query(request.target));
  }
  Response out;
  impl_->dispatch(std::move(request), nullptr, &out);
  return out;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void Group::get(std::string_view path, Handler h) { handle("GET", path, std::move(h)); }
void Group::post(std::string_view path, Handler h) { handle("POST", path, std::move(h)); }
void Group::handle(std::string_view method, std::string_view path, Handler h) {
  engine_->handle(method, join_paths(prefix_, path), std::move(h));
}
Group Group::group(std::string_view path) const { return Group(*engine_, join_paths(prefix_, path)); }

}  // namespace qarn::web
