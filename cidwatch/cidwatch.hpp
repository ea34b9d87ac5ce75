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
#include <vector>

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

// True when every character is one of 0-9 (so also for the empty text; a non-ASCII digit is not).
bool isNumeric(std::string_view s);

// The elements that contain "-", in their order.
std::vector<std::string_view> filterMinus(const std::vector<std::string_view>& arr);

// The container id named in one control-group file: the first line with a segment
// "<kind>-<id>.scope" (leftmost segment first) gives <id>; empty when no line has one. Fails when
// the file cannot be opened or read, or holds a line longer than 64 KiB before any hit.
Result<std::string> extractContainerID(const std::string& cgroupPath);

// One pass over the process directories under root, adding each pair found to containerMap.
// Only numeric directory names are read (not symbolic links such as "self"); a process whose
// file cannot be read or names no container is left out. A large table is read by up to four
// threads at once.
Result<void> ReadAndStoreContainerIDs(const std::string& root, ContainerMap& containerMap);

// A pass into a fresh map, published when it succeeds; a failed pass keeps the previous map.
Result<void> scanOnce(const std::string& root, ProcessMap& processMap);

// The scan task: a pass at once and again `pause` after each pass ends, until destroyed. A failed
// pass is logged at error level.
class ScanTask {
 public:
  ScanTask(std::string root, ProcessMap& processMap, std::chrono::milliseconds pause);
  ~ScanTask();
  ScanTask(const ScanTask&) = delete;
  ScanTask& operator=(const ScanTask&) = delete;

 private:
  std::jthread thread_;
};

// The JSON answer of GET "/" for one pass: [["1432","X"],["1440","Y"]], [] when empty.
std::string encodeProcessMap(const ContainerMap& pairs);

// Mounts GET "/" answering the published map.
void mountRoutes(web::Engine& engine, const ProcessMap& processMap);

}  // namespace qarn::cidwatch
