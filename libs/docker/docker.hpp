#pragma once
// A client of the Docker Engine API over a unix socket: the few calls the lab needs.
//
// A client settles the API version with its engine on its first request: "/_ping" names the
// engine's version in the "Api-Version" header and requests then go to "/v<version>/...", with
// the lower of the engine's and the client's own highest version. An engine that answers without
// naming a version is taken to speak kFallbackApiVersion; an engine that cannot be reached is
// asked again on the next request.
//
// Calls block until the engine has answered: they have no deadline. A Context ends them early:
// cancelling it makes every call and stream read under it fail with "context canceled".
//
// Thread safety: a Client and a Context may be used by any threads at once; a Stream by one
// reader at a time (Context::Cancel may come from any thread).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/errors/errors.hpp"

namespace qarn::docker {

// The highest API version this client speaks, and the version of an engine that names none.
inline constexpr std::string_view kMaxApiVersion = "1.43";
inline constexpr std::string_view kFallbackApiVersion = "1.24";

// Cancellation shared by the calls made under it; it has no deadline.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Cancelled() const;
  // Waits for d; false when the context was cancelled first (or already).
  bool Sleep(std::chrono::steady_clock::duration d);

  // Calls wake() once on Cancel while registered; runs it at once when already cancelled.
  // For transfers blocked in a poll. Returns a token for Unregister.
  std::uint64_t Register(std::function<void()> wake);
  void Unregister(std::uint64_t token);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::uint64_t next_token_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers_;
};

// One entry of the listing of running containers.
struct Container {
  std::string Id;
  std::vector<std::string> Names;  // as the engine gives them, with their leading "/"
};

// What the lab reads of a container's inspection: Config.Labels, in the engine's order.
struct ContainerJSON {
  std::vector<std::pair<std::string, std::string>> Labels;
};

// One document of a statistics stream, the fields the lab uses. A missing field reads as 0, a
// missing map or list as empty.
struct CPUStats {
  std::uint64_t TotalUsage = 0;   // cpu_usage.total_usage
  std::uint64_t SystemUsage = 0;  // system_cpu_usage
  std::uint32_t OnlineCPUs = 0;   // online_cpus
};
struct NetworkStats {
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
};
struct BlkioEntry {
  std::string Op;
  std::uint64_t Value = 0;
};
struct Stats {
  CPUStats CpuStats;     // cpu_stats
  CPUStats PreCpuStats;  // precpu_stats: the previous sample's
  std::uint64_t MemoryUsage = 0;  // memory_stats.usage
  std::uint64_t MemoryLimit = 0;  // memory_stats.limit
  std::vector<NetworkStats> Networks;  // networks, one per interface
  std::vector<BlkioEntry> IoServiceBytesRecursive;  // blkio_stats.io_service_bytes_recursive
  std::uint64_t PidsCurrent = 0;  // pids_stats.current
};

// Decodes one line of a statistics stream. Fields of the wrong type fail, naming the field:
//   json: cannot unmarshal string into field memory_stats.usage of type uint64
Result<Stats> DecodeStats(std::string_view line);

class Transfer;

// A live answer read line by line. Each line comes whole, whatever its length, without its line
// end. Closing it (or destroying it) ends the request.
class Stream {
 public:
  explicit Stream(std::unique_ptr<Transfer> transfer);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next line; empty when the stream ended (a last piece without a line end is dropped);
  // an error when reading failed or the context was cancelled.
  Result<std::optional<std::string>> ReadLine();
  void Close();

 private:
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  // host: "unix:///path/to/docker.sock". Nothing is connected yet; only a malformed address fails.
  static Result<std::shared_ptr<Client>> New(std::string_view host);

  // The running containers (the engine's default listing).
  Result<std::vector<Container>> ContainerList(Context& ctx);
  Result<ContainerJSON> ContainerInspect(Context& ctx, std::string_view id);
  // The container's statistics as a live stream, one document per line.
  Result<std::unique_ptr<Stream>> ContainerStats(Context& ctx, std::string_view id);

  const std::string& Host() const { return host_; }
  // The version requests use; empty until settled with the engine.
  std::string ClientVersion() const;

 private:
  Client(std::string host, std::string socket_path) : host_(std::move(host)), socket_path_(std::move(socket_path)) {}
  Result<std::string> version(Context& ctx);
  Result<std::unique_ptr<Transfer>> get(Context& ctx, std::string_view path);

  std::string host_;
  std::string socket_path_;
  mutable std::mutex mutex_;
  std::string version_;  // settled once
};

}  // namespace qarn::docker
