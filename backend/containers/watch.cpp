#include "backend/containers/internal.hpp"

#include <cmath>

#include <fmt/format.h>

#include "libs/log/log.hpp"

namespace qarn::containers {
namespace {

std::string first_name(const docker::Container& ct) { return ct.Names.empty() ? std::string() : ct.Names.front(); }

}  // namespace

Result<void> GetContainerStats(Tasks& tasks, const std::shared_ptr<StatsMap>& sm,
                               const std::shared_ptr<docker::Client>& cli) {
  bool outage = false;
  for (;;) {
    auto list = cli->ContainerList(tasks.ctx);
    if (tasks.ctx.Cancelled()) return fail("context canceled");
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
        if (!tasks.containerCaches.Insert(ct.Id)) continue;
        if (!storeContainerItem(tasks, sm, *cli, ct)) tasks.containerCaches.Erase(ct.Id);
      }
    }
    if (!tasks.ctx.Sleep(tasks.poll_pause)) return fail("context canceled");
  }
}

Result<void> storeContainerItem(Tasks& tasks, const std::shared_ptr<StatsMap>& sm, docker::Client& cli,
                                const docker::Container& ct) {
  auto stream = cli.ContainerStats(tasks.ctx, ct.Id);
  if (!stream) {
    log::error(fmt::format("无法获取容器 {} 的统计信息: {}\n", first_name(ct), stream.error().message()));
    return fail(stream.error());
  }
  auto inspected = cli.ContainerInspect(tasks.ctx, ct.Id);
  if (!inspected) {
    (*stream)->Close();
    log::error(fmt::format("无法Inspect容器 {} 的统计信息: {}\n", first_name(ct), inspected.error().message()));
    return fail(inspected.error());
  }
  LabelList labels;
  if (!inspected->Labels.empty()) {
    labels.emplace();
    for (auto& [key, value] : inspected->Labels) labels->push_back({std::move(key), std::move(value)});
  }
  tasks.group.Go([&tasks, sm, ct, stream = std::move(*stream), labels = std::move(labels)] {
    watchContainer(tasks, sm, ct, *stream, labels);
  });
  return {};
}

void watchContainer(Tasks& tasks, const std::shared_ptr<StatsMap>& sm, const docker::Container& ct,
                    docker::Stream& stream, const LabelList& labels) {
  for (;;) {
    auto line = stream.ReadLine();
    if (tasks.ctx.Cancelled()) break;  // the monitor ends, not the container
    if (!line || !*line) {
      if (auto gone = sm->LoadAndDelete(ct.Id)) log::warning(fmt::format("{},{} stoped", gone->Name, gone->ContainerID));
      break;
    }
    auto sample = docker::DecodeStats(**line);
    if (!sample) {
      log::info(fmt::format("解析容器 {} 的统计信息失败: {}\n", first_name(ct), sample.error().message()));
      tasks.ctx.Sleep(tasks.bad_line_pause);
      continue;
    }
    ContainerStats record = computeStats(ct, *sample, labels);
    if (record.PIDs == 0 || std::isnan(record.MemPercent)) {
      if (auto gone = sm->LoadAndDelete(ct.Id))
        log::warning(fmt::format("{},{} {} stoped\n", gone->Name, gone->ContainerID, fields_text(record)));
      break;
    }
    sm->Store(ct.Id, std::move(record));
  }
  stream.Close();
  // Released, so that the next pass watches the container again if it runs.
  tasks.containerCaches.Erase(ct.Id);
}

}  // namespace qarn::containers
