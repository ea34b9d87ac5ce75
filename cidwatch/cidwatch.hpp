#pragma once
// cidwatch: which container each process of the host belongs to.
//
// A scan pass reads the control-group file of every process under the host's process table and
// keeps the pairs (process id, container id). Each pass is built apart and published whole, so a
// request always sees the last complete pass and never a half-filled map. GET "/" answers the
// published pairs as a JSON array of [pid, container id] arrays.
//
// Thread safety: ProcessMap may be published and read from any threads at once.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "libs/concurrent/concurrent.hpp"
#include "libs/errors/errors.hpp"

namespace qarn::web {
class Engine;
}

namespace qarn::cidwatch {

// Where the container mounts the host's process table.
inline constexpr std::string_view kHostProc = "/host_proc";
// Pause between the end of one pass and the start of the next.
inline constexpr std::chrono::seconds kScanPause{3};
inline constexpr int kPort = 8080;

// Process id (the directory's name) → container id.
using ContainerMap = std::map<std::string, std::string>;

class ProcessMap {
 public:
  void publish(ContainerMap pass);
  // The last published pass; empty before the first.
  std::shared_ptr<const ContainerMap> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ContainerMap> current_ = std::make_shared<const ContainerMap>();
};

// The scan task: a pass at once and again `pause` after each pass ends, until destroyed. A failed
// pass is logged at error level. Its passes read on a worker pool of its own, one thread per CPU
// the process may use (fewer when the system makes fewer), made with the task.
class ScanTask {
 public:
  // Fails when the system makes no thread for the task itself.
  static Result<std::unique_ptr<ScanTask>> start(std::string root, ProcessMap& processMap,
                                                 std::chrono::milliseconds pause);
  ~ScanTask();
  ScanTask(const ScanTask&) = delete;
  ScanTask& operator=(const ScanTask&) = delete;

 private:
  ScanTask(std::string root, ProcessMap& processMap, std::chrono::milliseconds pause);
  concurrent::WorkerPool pool_;
  std::jthread thread_;  // after the pool, which must outlive it
};

// Mounts GET "/" answering the published map.
void mount_routes(web::Engine& engine, const ProcessMap& processMap);

}  // namespace qarn::cidwatch
