#pragma once
// The threads under the server: one event loop per usable CPU, each driven by one thread at a time,
// so a connection's reads, writes and handlers never wake another thread. A handler runs on the
// thread that read its request; when it has held its loop's thread for a tick (1-2 ms), a
// monitor hands the loop to a spare thread and the handler keeps the old one until it returns.
// So a blocking handler costs only its own thread, fast handlers cost no hand-off, and idle
// connections cost no thread at all. Spare threads end after a while without handler work; the
// memory they used, and what the engine tells was freed, is handed back to the system soon after. When no thread can be made (a process or
// thread limit), a blocked handler keeps its loop until one can; the engine goes on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qarn::web::detail {

class LoopSet {
 public:
  struct Loop;

  // Fewer loops than asked for when threads run out at start; throws std::system_error only
  // when not even one loop can have a thread.
  LoopSet(std::size_t loops, std::size_t max_handlers, std::chrono::milliseconds spare_idle);
  // Stops every loop; handlers in progress end first, then every thread is joined.
  ~LoopSet();
  LoopSet(const LoopSet&) = delete;
  LoopSet& operator=(const LoopSet&) = delete;

  std::size_t size() const { return loops_.size(); }
  Loop& loop(std::size_t i) { return *loops_[i]; }
  // The loops in turn, for spreading connections: the loop whose turn is next, on which a
  // connection is accepted; only an accepted one takes the turn (took_turn), so that an accept
  // that finds nothing leaves it to the next connection.
  Loop& upcoming_loop();
  void took_turn(const Loop& loop);

  // Counts a handler in; false when max_handlers already run.
  bool admit_handler();
  void handler_done();

  // Brackets a handler that runs on the calling loop thread. finish() tells whether the thread
  // still drives its loop: when not, the loop went on without it, and what follows the handler
  // must be posted to the loop instead of run here.
  class HandlerRun {
   public:
    explicit HandlerRun(Loop& loop);
    bool finish();

   private:
    Loop& loop_;
    std::uint64_t entered_;
  };

  // Much memory was freed (a burst of large requests ended): it goes back to the system once no
  // more has been freed for a second, and after five at the latest.
  void memory_freed();

  std::size_t threads() const { return threads_.load(); }
  std::size_t handlers() const { return handlers_.load(); }

 private:
  struct Worker;
  void work(Worker& self);
  Loop* wait_for_loop(Worker& self);
  void monitor();
  bool busy() const;                   // a handler runs, or one may start soon
  void hand_off(Loop& loop);           // mutex_ held
  // Gives the loop a new driver while the current one runs the handler `entered`; mutex_ held.
  // False when it was not needed or no thread could be made.
  bool hand_off_from(Loop& loop, std::uint64_t entered);
  // A parked worker, or a new one; nullptr when no thread can be made. mutex_ held; let go
  // while a thread is made.
  Worker* spare_worker();
  void made_or_failed();               // mutex_ held
  void thread_failed(const char* what);  // mutex_ held
  void start_monitor();                // mutex_ held
  void wake_monitor();
  void join_ended();                   // mutex_ held; joins outside the lock
  void freed_now();                    // mutex_ held
  bool release_due(std::chrono::steady_clock::time_point now) const;  // mutex_ held
  static void release_free_memory();

  const std::size_t max_handlers_;
  const std::chrono::milliseconds spare_idle_;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> handlers_{0};
  std::atomic<std::size_t> threads_{0};

  std::mutex mutex_;
  std::condition_variable monitor_cv_;
  std::atomic<bool> monitor_asleep_{false};
  std::atomic<bool> monitor_started_{false};
  bool stopping_ = false;
  // Threads that could not be made are reported once per run of failures.
  std::chrono::steady_clock::time_point last_thread_failure_;
  std::size_t thread_failures_ = 0;
  std::size_t starting_ = 0;            // threads being made with the lock let go
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> parked_;        // most recently parked last
  std::vector<std::unique_ptr<Worker>> ended_;
  // Memory freed since the last hand-back: by threads that ended, or as the engine told.
  bool release_pending_ = false;
  std::chrono::steady_clock::time_point first_free_;
  std::chrono::steady_clock::time_point last_free_;
  std::thread monitor_;

  friend class HandlerRun;
};

struct LoopSet::Loop {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{
      boost::asio::make_work_guard(context)};
  // Even while the driver runs I/O; odd while it runs a handler. The handler's end and a
  // hand-off race for the same odd value: whoever moves it on decides.
  std::atomic<std::uint64_t> handler_seq{0};
  std::uint64_t seen_by_monitor = 0;        // the monitor's own
  // Set for a while after a hand-off: handlers that come in a burst of blocking ones get the
  // loop handed on as they start, instead of one tick each.
  std::atomic<bool> eager{false};
  std::chrono::steady_clock::time_point handed_off_at;  // the monitor's own
  std::atomic<Worker*> driver{nullptr};     // set under LoopSet::mutex_
  LoopSet* owner = nullptr;
  std::size_t index = 0;
  // A timer for the loop's own periodic work; it goes before the loop does.
  boost::asio::steady_timer tick{context};
};

}  // namespace qarn::web::detail
