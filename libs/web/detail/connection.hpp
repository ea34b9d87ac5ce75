#pragma once
// The server's connections: one per accepted socket, over its Transport, with their timeouts,
// the shedding of idle ones when descriptors run out, the budget of what their unfinished
// requests hold together, and the watch that cancels a handler whose client has gone, or whose
// engine ends (Context::cancellation).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "libs/web/detail/exchange.hpp"
#include "libs/web/detail/loop_set.hpp"
#include "libs/web/detail/request_budget.hpp"
#include "libs/web/web.hpp"

namespace qarn::web::detail {

// Idle connections closed at a time when descriptors run out.
inline constexpr std::size_t kShedBatch = 32;

struct Registry;

class Connections {
 public:
  // Throws std::system_error when the loops' threads cannot start.
  Connections(Dispatch dispatch, const Limits& limits);
  // Requests the cancellation of every running handler, then ends the loops, which wait for
  // those handlers; their connections go while the registries still exist.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  LoopSet& loops() { return loops_; }

  // Makes the connection of one accepted socket's transport (remote: "ip:port", empty on a
  // unix socket) and starts it on its loop.
  void start(LoopSet::Loop& loop, std::string remote, std::unique_ptr<Transport> transport);

  // Closes up to `count` of the connections that have waited longest for a request.
  std::size_t shed_idle(std::size_t count);

 private:
  friend class Connection;
  // How often each loop looks for connections past their time.
  std::chrono::milliseconds sweep_interval() const;
  void sweep(LoopSet::Loop& loop);
  void tick(LoopSet::Loop& loop);  // a sweep after the interval
  // Over the budget: refuses the unfinished requests that hold the most. Any thread.
  void refuse_largest();
  void refusal_round();  // one at a time, through budget_.run_round()
  // A connection's holding fell by `bytes`; enough of that hands memory back.
  void freed(std::size_t bytes);

  const Dispatch dispatch_;
  const Limits limits_;
  RequestBudget budget_;
  std::atomic<std::size_t> freed_{0};  // since memory was last handed back
  std::vector<Registry> registries_;  // one per loop; outlives the loops' connections
  // Last, so it goes first: its threads end while everything they use still exists.
  LoopSet loops_;
};

}  // namespace qarn::web::detail
