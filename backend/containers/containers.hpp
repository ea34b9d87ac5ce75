#pragma once
// Container statistics of the device's two engines, and the relay of cidwatch's process map.
//
// For each engine a poller lists the running containers every 6 s and starts one watcher per
// container not yet watched; the watcher reads the container's statistics stream and keeps the
// container's record in its engine's map until the stream ends or a sample shows the container
// gone. GET "/docker" (system engine) and GET "/qarnapp" (application engine) answer the maps;
// GET "/cidwatch" relays cidwatch's GET "/" as it stands.
//
// A watcher that ends releases its container, so a container started again is watched again. A
// failed listing is logged once per outage and tried again at the next pass, so an engine that
// comes up (or back) after the lab is watched. A memory limit of 0 under a positive usage gives
// mem_percent 0 (a JSON answer cannot carry infinity); 0 over 0 ends the watcher.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/hoststat/hoststat.hpp"
#include "libs/json/record.hpp"
#include "libs/web/web.hpp"

namespace qarn::containers {

inline constexpr std::string_view kSystemEngine = "unix:///lvar/run/docker.sock";
inline constexpr std::string_view kAppEngine = "unix:///qarnapp/run/qarn-docker/docker.sock";
inline constexpr int kCidwatchPort = 8080;
// The relay's patience with cidwatch.
inline constexpr std::chrono::seconds kCidwatchConnectTimeout{5};
inline constexpr std::chrono::seconds kCidwatchTimeout{30};

using IOItem = hoststat::IOItem;

// Label pairs [key, value]; empty when the container has none (null in JSON).
using LabelList = std::optional<std::vector<std::vector<std::string>>>;

struct ContainerStats {
  std::string ContainerID;
  std::string Name;        // the first of the engine's names, with its leading "/"
  double CPUPercent = 0;   // percent of one CPU
  double MemUsage = 0;     // bytes
  double MemLimit = 0;     // bytes
  double MemPercent = 0;
  IOItem NetIO;            // mean bytes per network interface
  IOItem BlockIO;          // bytes over the number of block-IO entries
  std::uint64_t PIDs = 0;
  LabelList Label;
};

constexpr auto record_fields(std::type_identity<ContainerStats>) {
  using R = ContainerStats;
  return json::record("ContainerStats", QARN_FIELD(ContainerID, "container_id"), QARN_FIELD(Name, "name"),
                      QARN_FIELD(CPUPercent, "cpu_percent"), QARN_FIELD(MemUsage, "mem_usage"),
                      QARN_FIELD(MemLimit, "mem_limit"), QARN_FIELD(MemPercent, "mem_percent"),
                      QARN_FIELD(NetIO, "net_io"), QARN_FIELD(BlockIO, "block_io"), QARN_FIELD(PIDs, "pids"),
                      QARN_FIELD(Label, "label"));
}

struct Options {
  std::string system_engine = std::string(kSystemEngine);
  std::string app_engine = std::string(kAppEngine);
  std::string cidwatch_url = "http://cidwatch:8080/";
  std::chrono::milliseconds poll_pause{6000};      // between the end of a pass and the next
  std::chrono::milliseconds bad_line_pause{2000};  // after a line that is not a document
};

// "http://<host>:8080/"
std::string cidwatch_url(std::string_view host);

// The engines' maps and the pollers and watchers that fill them: made once at start and kept for
// the run. Destroying it ends its tasks and waits for them; routes mounted on it stay valid and
// answer what the maps held last.
class Monitor {
 public:
  explicit Monitor(Options options);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

 private:
  friend void RegisterDocker(web::Engine& engine, Monitor& monitor);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes both engines' clients, starts their pollers on monitor and mounts GET "/docker",
// "/qarnapp" and "/cidwatch". An engine whose client cannot be made gets no poller and no route.
void RegisterDocker(web::Engine& engine, Monitor& monitor);

}  // namespace qarn::containers
