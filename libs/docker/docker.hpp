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
// reader at a time (Context::cancel may come from any thread).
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

namespace detail {
class Transfer;
}

// The highest API version this client speaks, and the version of an engine that names none.
inline constexpr std::string_view kMaxApiVersion = "1.43";
inline constexpr std::string_view kFallbackApiVersion = "1.24";

// Cancellation shared by the calls made under it; it has no deadline.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  bool cancelled() const;
  // Waits for d; false when the context was cancelled first (or already).
  bool sleep(std::chrono::steady_clock::duration d);

 private:
  friend class detail::Transfer;
  // Calls wake() once on cancel while added; runs it at once when already cancelled. For
  // transfers blocked in a poll. Returns a token for remove_waker.
  std::uint64_t add_waker(std::function<void()> wake);
  void remove_waker(std::uint64_t token);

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
  std::uint64_t total_usage = 0;  // cpu_usage.total_usage
  std::uint64_t system_cpu_usage = 0;
  std::uint32_t online_cpus = 0;
};
struct NetworkStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};
struct BlkioEntry {
  std::string op;
  std::uint64_t value = 0;
};
struct Stats {
  CPUStats cpu_stats;
  CPUStats precpu_stats;  // the previous sample's
  std::uint64_t memory_usage = 0;  // memory_stats.usage
  std::uint64_t memory_limit = 0;  // memory_stats.limit
  std::vector<NetworkStats> networks;  // one per interface
  std::vector<BlkioEntry> io_service_bytes_recursive;  // blkio_stats.io_service_bytes_recursive
  std::uint64_t pids_current = 0;  // pids_stats.current
};

// Decodes one line of a statistics stream. Fields of the wrong type fail, naming the field:
//   json: cannot unmarshal string into field memory_stats.usage of type uint64
Result<Stats> decode_stats(std::string_view line);

// A live answer read line by line. Each line comes whole, whatever its length, without its line
// end. Closing it (or destroying it) ends the request.
class Stream {
 public:
  explicit Stream(std::unique_ptr<detail::Transfer> transfer);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next line; empty when the stream ended (a last piece without a line end is dropped);
  // an error when reading failed or the context was cancelled.
  Result<std::optional<std::string>> read_line();
  void close();

 private:
  std::unique_ptr<detail::Transfer> transfer_;
};

class Client {
 public:
  // host: "unix:///path/to/docker.sock". Nothing is connected yet; only a malformed address fails.
  static Result<std::shared_ptr<Client>> make(std::string_view host);

  // The running containers (the engine's default listing).
  Result<std::vector<Container>> container_list(Context& ctx);
  Result<ContainerJSON> container_inspect(Context& ctx, std::string_view id);
  // The container's statistics as a live stream, one document per line.
  Result<std::unique_ptr<Stream>> container_stats(Context& ctx, std::string_view id);

  const std::string& host() const { return host_; }

 private:
  Client(std::string host, std::string socket_path) : host_(std::move(host)), socket_path_(std::move(socket_path)) {}
  Result<std::string> version(Context& ctx);
  Result<std::unique_ptr<detail::Transfer>> get(Context& ctx, std::string_view path);

  std::string host_;
  std::string socket_path_;
  mutable std::mutex mutex_;
  std::string version_;  // settled once
};

}  // namespace qarn::docker
