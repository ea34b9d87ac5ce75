#include <mutex>

#include "backend/containers/internal.hpp"
#include "libs/log/log.hpp"

namespace qarn::containers {

struct Monitor::Impl {
  explicit Impl(Options o) : options(std::move(o)), tasks(options) {}
  ~Impl() {
    tasks.ctx.Cancel();
    tasks.group.Wait();
  }

  // One engine: its map, its client and poller, and its route.
  void watch(web::Engine& engine, const std::string& address, std::string_view route) {
    auto sm = std::make_shared<StatsMap>();
    auto cli = docker::Client::New(address);
    if (!cli) {
      log::error(log::joined("create docker client", cli.error()));
      return;
    }
    tasks.group.Go([this, sm, cli = std::move(*cli)] { (void)GetContainerStats(tasks, sm, cli); });
    engine.get(route, [sm](web::Context& c) { c.json(200, sm->Values()); });
  }

  Options options;
  Tasks tasks;
};

Monitor::Monitor(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Monitor::~Monitor() = default;

void Monitor::Register(web::Engine& engine) {
  impl_->watch(engine, impl_->options.system_engine, "/docker");
  impl_->watch(engine, impl_->options.app_engine, "/qarnapp");
  engine.get("/cidwatch", [url = impl_->options.cidwatch_url](web::Context& c) { relayCidwatch(c, url); });
}

void RegisterDocker(web::Engine& engine, std::string_view cidwatch_host) {
  // Lives until the process ends; its tasks are ended and joined on the way out.
  static std::mutex mutex;
  static std::unique_ptr<Monitor> monitor;
  std::lock_guard lock(mutex);
  auto next = std::make_unique<Monitor>(Options{.cidwatch_url = cidwatch_url(cidwatch_host)});
  next->Register(engine);
  monitor = std::move(next);
}

}  // namespace qarn::containers
