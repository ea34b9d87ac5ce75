#pragma once
// The pollers and watchers of both engines, and what they share.
#include <chrono>
#include <memory>
#include <string>

#include "backend/containers/containers.hpp"
#include "libs/concurrent/concurrent.hpp"
#include "libs/docker/docker.hpp"
#include "libs/errors/errors.hpp"

namespace qarn::containers::detail {

using StatsMap = concurrent::Map<std::string, ContainerStats>;

// What the pollers and watchers of both engines share.
struct Tasks {
  explicit Tasks(const Options& o) : poll_pause(o.poll_pause), bad_line_pause(o.bad_line_pause) {}

  std::chrono::milliseconds poll_pause;
  std::chrono::milliseconds bad_line_pause;
  docker::Context ctx;  // cancelled to end every task
  // Containers with a running watcher, of both engines together: a container is watched once,
  // under the first engine that lists it.
  concurrent::Set<std::string> containerCaches;
  concurrent::TaskGroup group;
};

// The poller of one engine; runs until the context is cancelled.
Result<void> GetContainerStats(Tasks& tasks, const std::shared_ptr<StatsMap>& sm,
                               const std::shared_ptr<docker::Client>& cli);

// Opens the container's statistics stream, reads its labels and starts its watcher; the caller
// has claimed ct's id in containerCaches, and the watcher releases it when it ends.
Result<void> storeContainerItem(Tasks& tasks, const std::shared_ptr<StatsMap>& sm, docker::Client& cli,
                                const docker::Container& ct);

// The watcher of one container, to the end of its stream.
void watch_container(Tasks& tasks, const std::shared_ptr<StatsMap>& sm, const docker::Container& ct,
                     docker::Stream& stream, const LabelList& labels);

}  // namespace qarn::containers::detail
