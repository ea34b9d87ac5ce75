#include "backend/containers/detail/tasks.hpp"

#include <cmath>

#include <fmt/format.h>

#include "backend/containers/detail/stats.hpp"
#include "libs/log/log.hpp"

namespace qarn::containers::detail {
namespace {

std::string first_name(const docker::Container& ct) { return ct.Names.empty() ? std::string() : ct.Names.front(); }

}  // namespace

Result<void> GetContainerStats(Tasks& tasks, const std::shared_ptr<StatsMap>& sm,
                               const std::shared_ptr<docker::Client>& cli) {
  bool outage = false;
  for (;;) {
    auto list = cli->container_list(tasks.ctx);
    if (tasks.ctx.cancelled()) return fail("context canceled");
    if (!list) {
      // Once per outage, as a warning: the poller tries again at the next pass, and an engine that
      // is down stays quiet until it has been back.
      if (!outage) log::warning(Error::wrap("无法获取容器列表: ", list.error()).message());
      outage = true;
    } else {
      outage = false;
      for (const auto& ct : *list) {
        // Claimed in one step, so that the other engine's poller, listing the same container at
        // the same moment, leaves it alone; a failed container is released and tried again at
        // the next pass.
        if (!tasks.containerCaches.insert(ct.Id)) continue;
        if (!storeContainerItem(tasks, sm, *cli, ct)) tasks.containerCaches.erase(ct.Id);
      }
    }
    if (!tasks.ctx.sleep(tasks.poll_pause)) return fail("context canceled");
  }
}

Result<void> storeContainerItem(Tasks& tasks, const std::shared_ptr<StatsMap>& sm, docker::Client& cli,
                                const docker::Container& ct) {
  // A call cut short because the monitor ends says nothing about the container: not logged.
  auto stream = cli.container_stats(tasks.ctx, ct.Id);
  if (!stream) {
    if (!tasks.ctx.cancelled())
      log::error(fmt::format("无法获取容器 {} 的统计信息: {}\n", first_name(ct), stream.error().message()));
    return fail(stream.error());
  }
  auto inspected = cli.container_inspect(tasks.ctx, ct.Id);
  if (!inspected) {
    (*stream)->close();
    if (!tasks.ctx.cancelled())
      log::error(
          fmt::format("无法Inspect容器 {} 的统计信息: {}\n", first_name(ct), inspected.error().message()));
    return fail(inspected.error());
  }
  LabelList labels;
  if (!inspected->Labels.empty()) {
    labels.emplace();
    for (auto& [key, value] : inspected->Labels) labels->push_back({std::move(key), std::move(value)});
  }
  const bool started = tasks.group.go([&tasks, sm, ct, stream = std::move(*stream), labels = std::move(labels)] {
    watch_container(tasks, sm, ct, *stream, labels);
  });
  if (!started) {
    // Refused while the monitor ends, or no thread; the stream went with the refused task.
    if (!tasks.ctx.cancelled()) log::error(fmt::format("start watcher of container {}: no thread", first_name(ct)));
    return fail("no thread for the watcher");
  }
  return {};
}

void watch_container(Tasks& tasks, const std::shared_ptr<StatsMap>& sm, const docker::Container& ct,
                     docker::Stream& stream, const LabelList& labels) {
  for (;;) {
    auto line = stream.read_line();
    if (tasks.ctx.cancelled()) break;  // the monitor ends, not the container
    if (!line || !*line) {
      if (auto gone = sm->load_and_delete(ct.Id)) log::warning(fmt::format("{},{} stoped", gone->Name, gone->ContainerID));
      break;
    }
    auto sample = docker::decode_stats(**line);
    if (!sample) {
      log::info(fmt::format("解析容器 {} 的统计信息失败: {}\n", first_name(ct), sample.error().message()));
      tasks.ctx.sleep(tasks.bad_line_pause);
      continue;
    }
    ContainerStats record = compute_stats(ct, *sample, labels);
    if (record.PIDs == 0 || std::isnan(record.MemPercent)) {
      if (auto gone = sm->load_and_delete(ct.Id))
        log::warning(fmt::format("{},{} {} stoped\n", gone->Name, gone->ContainerID, fields_text(record)));
      break;
    }
    sm->store(ct.Id, std::move(record));
  }
  stream.close();
  // Released, so that the next pass watches the container again if it runs.
  tasks.containerCaches.erase(ct.Id);
}

}  // namespace qarn::containers::detail
