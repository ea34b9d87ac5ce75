/*
 * Joins each engine's poller to its route through a shared map: the poller's side fills it, and
 * requests answer its values. RegisterDocker does this for both engines, then mounts the cidwatch
 * relay. Tasks hold a bare pointer to the monitor's state, so they must end before it goes; routes
 * share ownership of what they read.
 */
#include "backend/containers/containers.hpp"

#include <memory>

#include <fmt/format.h>

#include "backend/containers/detail/relay.hpp"
#include "backend/containers/detail/tasks.hpp"
#include "libs/log/log.hpp"

namespace qarn::containers {

struct Monitor::Impl {
  explicit Impl(Options o) : options(std::move(o)), tasks(options) {}
  ~Impl() {
    // Cancelling comes first because the pollers run until the context is cancelled.
    tasks.ctx.cancel();
    tasks.group.stop();
  }

  // One engine: its map, its client and poller, and its route.
  void watch(web::Engine& engine, const std::string& address, std::string_view route) {
    auto sm = std::make_shared<detail::StatsMap>();
    auto cli = docker::Client::make(address);
    if (!cli) {
      log::error(log::joined("create docker client", cli.error()));
      return;
    }
    if (!tasks.group.go([this, sm, cli = std::move(*cli)] { (void)detail::GetContainerStats(tasks, sm, cli); })) {
      log::error(fmt::format("start poller of {}: no thread", address));
      return;
    }
    engine.get(route, [sm](web::Context& c) { c.json(200, sm->values()); });
  }

  // Must stay declared before tasks, which is built from it: members are initialized in
  // declaration order.
  Options options;
  detail::Tasks tasks;
  // Shared with the route, which may outlive the monitor.
  std::shared_ptr<http::Client> cidwatch = std::make_shared<http::Client>();
};

Monitor::Monitor(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Monitor::~Monitor() = default;

void RegisterDocker(web::Engine& engine, Monitor& monitor) {
  Monitor::Impl& m = *monitor.impl_;
  m.watch(engine, m.options.system_engine, "/docker");
  m.watch(engine, m.options.app_engine, "/qarnapp");
  engine.get("/cidwatch", [url = m.options.cidwatch_url, client = m.cidwatch](web::Context& c) {
    detail::relay_cidwatch(c, *client, url);
  });
}

}  // namespace qarn::containers
