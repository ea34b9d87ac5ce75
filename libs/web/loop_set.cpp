#include "libs/web/detail/loop_set.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "libs/log/log.hpp"

// tcmalloc keeps the pages that ended threads freed; where it is the allocator, hand them back.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace qarn::web::detail {

namespace {
constexpr auto kTick = std::chrono::milliseconds(1);
// The monitor ticks while handlers ran this recently, and sleeps without waking otherwise.
constexpr auto kTickingAfterWork = std::chrono::milliseconds(100);
// How long after a hand-off a loop hands off every handler as it starts.
constexpr auto kEagerFor = std::chrono::milliseconds(50);
// How long a spare thread beyond the reserve waits for work before it ends.
constexpr std::chrono::milliseconds kSurplusIdle = std::chrono::seconds(1);
// Memory goes back once nothing more has been freed for this long, or this long after the first
// free, so that a steady stream of frees does not hold it back for ever.
constexpr auto kReleaseAfter = std::chrono::seconds(1);
constexpr auto kReleaseAtLatest = std::chrono::seconds(5);
// Failures to start a thread this close to the last one are the same run, reported once.
constexpr auto kFailuresQuietFor = std::chrono::seconds(10);

// glibc raises its mmap threshold to the size of each large block freed (up to 32 MiB), so that
// after the first large head or body has gone the next ones come from the heap, where what the
// requests refused over the budget freed stays resident until the next trim: a burst of them
// then takes several times the budget. At a fixed threshold every block from 128 KiB up goes back
// to the system as it is freed. tcmalloc ignores it.
void give_large_blocks_back_when_freed() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 128 << 10); });
}
}  // namespace

struct LoopSet::Worker {
  std::thread thread;
  std::condition_variable cv;
  Loop* assigned = nullptr;  // mutex_
  bool listed = false;       // mutex_; its thread waits until it is in workers_
};

LoopSet::LoopSet(std::size_t loops, std::size_t max_handlers, std::chrono::milliseconds spare_idle)
    : max_handlers_(max_handlers), spare_idle_(spare_idle) {
  give_large_blocks_back_when_freed();
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::max<std::size_t>(loops, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->owner = this;
    loop->index = i;
    Worker* w = spare_worker();
    if (w == nullptr) break;  // fewer loops then; each still serves every kind of work
    w->assigned = loop.get();
    loop->driver.store(w);
    loops_.push_back(std::move(loop));
  }
  if (loops_.empty())
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "web: no thread for an event loop");
  // Without it handlers are not handed off until a handler's start makes it.
  start_monitor();
}

LoopSet::~LoopSet() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Worker* w : parked_) w->cv.notify_one();
    monitor_cv_.notify_all();
  }
  if (monitor_.joinable()) monitor_.join();
  for (auto& loop : loops_) {
    loop->keep_running.reset();
    loop->context.stop();
  }
  // Once stopping, no worker is made and none leaves the lists; a worker in a handler ends
  // when its handler returns.
  std::list<std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::unique_lock lock(mutex_);
    monitor_cv_.wait(lock, [&] { return starting_ == 0; });  // threads being made join the list first
    workers.swap(workers_);
    ended.swap(ended_);
  }
  for (auto& w : workers) w->thread.join();
  for (auto& w : ended) w->thread.join();
}

LoopSet::Loop& LoopSet::upcoming_loop() { return *loops_[next_.load(std::memory_order_relaxed) % loops_.size()]; }

void LoopSet::took_turn(const Loop& loop) {
  // When another listener has taken this turn meanwhile, the turn after it stays for the next
  // connection: the loop simply had two.
  std::size_t at = next_.load(std::memory_order_relaxed);
  while (at % loops_.size() == loop.index && !next_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
  }
}

bool LoopSet::admit_handler() {
  if (handlers_.fetch_add(1) < max_handlers_) return true;
  handlers_.fetch_sub(1);
  return false;
}

void LoopSet::handler_done() { handlers_.fetch_sub(1); }

LoopSet::HandlerRun::HandlerRun(Loop& loop) : loop_(loop), entered_(loop.handler_seq.fetch_add(1) + 1) {
  LoopSet& set = *loop_.owner;
  if (loop_.eager.load(std::memory_order_relaxed) || !set.monitor_started_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(set.mutex_);
    set.start_monitor();
    if (loop_.eager.load()) set.hand_off_from(loop_, entered_);
  }
  set.wake_monitor();
}

bool LoopSet::HandlerRun::finish() {
  std::uint64_t expected = entered_;
  if (loop_.handler_seq.compare_exchange_strong(expected, entered_ + 1)) return true;
  // Handed off: the monitor sets the new driver under its lock before anyone can see this.
  std::lock_guard lock(loop_.owner->mutex_);
  return false;
}

void LoopSet::wake_monitor() {
  // Sequentially consistent with the monitor's look after it says it sleeps: either it sees
  // this handler, or this sees it asleep.
  if (!monitor_asleep_.load() || !monitor_asleep_.exchange(false)) return;
  std::lock_guard lock(mutex_);
  monitor_cv_.notify_one();
}

LoopSet::Worker* LoopSet::spare_worker() {
  if (!parked_.empty()) {
    Worker* w = parked_.back();
    parked_.pop_back();
    return w;
  }
  // The thread is made with the lock let go, so that loops making threads at once do not wait
  // for each other. The worker joins the list only once its thread exists, and its thread
  // waits until then.
  std::list<std::unique_ptr<Worker>> made;
  Worker* w = nullptr;
  try {
    w = made.emplace_back(std::make_unique<Worker>()).get();
  } catch (const std::exception& e) {
    thread_failed(e.what());
    return nullptr;
  }
  ++starting_;
  mutex_.unlock();
  try {
    w->thread = std::thread([this, w] { work(*w); });
  } catch (const std::exception& e) {  // std::system_error at a thread limit
    mutex_.lock();
    made_or_failed();
    thread_failed(e.what());
    return nullptr;
  }
  mutex_.lock();
  made_or_failed();
  w->listed = true;
  workers_.splice(workers_.end(), made);
  ++threads_;
  w->cv.notify_one();
  return w;
}

void LoopSet::made_or_failed() {
  if (--starting_ == 0 && stopping_) monitor_cv_.notify_all();
}

void LoopSet::thread_failed(const char* what) {
  auto now = std::chrono::steady_clock::now();
  if (thread_failures_ == 0 || now - last_thread_failure_ > kFailuresQuietFor) {
    log::error(fmt::format("web: cannot start a thread ({}); {} running; a blocked handler keeps its event loop "
                           "until one can be started",
                           what, threads_.load()));
  }
  ++thread_failures_;
  last_thread_failure_ = now;
}

void LoopSet::start_monitor() {
  if (monitor_started_.load() || stopping_) return;
  try {
    monitor_ = std::thread([this] { monitor(); });
  } catch (const std::exception& e) {
    thread_failed(e.what());
    return;
  }
  monitor_started_.store(true);
}

void LoopSet::work(Worker& self) {
  for (Loop* loop; (loop = wait_for_loop(self)) != nullptr;) {
    while (loop->driver.load() == &self && !loop->context.stopped()) loop->context.run_one();
    // Handed off: work this thread queued for itself while it drove the loop went to the loop's
    // queue as run_one() returned, without waking the new driver; wake it.
    if (!loop->context.stopped()) boost::asio::post(loop->context, [] {});
  }
}

LoopSet::Loop* LoopSet::wait_for_loop(Worker& self) {
  std::unique_lock lock(mutex_);
  self.cv.wait(lock, [&] { return self.listed; });
  if (self.assigned != nullptr && self.assigned->driver.load() == &self) return stopping_ ? nullptr : self.assigned;
  self.assigned = nullptr;
  if (stopping_) return nullptr;
  // A reserve of one spare per loop waits the full idle time; spares beyond it, left over from
  // a burst of blocking handlers, end soon so that the burst's threads and memory go back.
  auto idle = parked_.size() < loops_.size() ? spare_idle_ : std::min(spare_idle_, kSurplusIdle);
  parked_.push_back(&self);
  bool woken = self.cv.wait_for(lock, idle, [&] { return stopping_ || self.assigned != nullptr; });
  if (stopping_) return nullptr;
  if (woken) return self.assigned;
  // Nobody needed this thread for a while: it ends, and the monitor joins it.
  std::erase(parked_, &self);
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == &self; });
  ended_.push_back(std::move(*it));
  workers_.erase(it);
  --threads_;
  freed_now();
  return nullptr;
}

void LoopSet::memory_freed() {
  std::lock_guard lock(mutex_);
  freed_now();
}

void LoopSet::freed_now() {
  auto now = std::chrono::steady_clock::now();
  if (!release_pending_) first_free_ = now;
  release_pending_ = true;
  last_free_ = now;
  monitor_asleep_ = false;
  monitor_cv_.notify_one();
}

bool LoopSet::release_due(std::chrono::steady_clock::time_point now) const {
  return release_pending_ && (now - last_free_ >= kReleaseAfter || now - first_free_ >= kReleaseAtLatest);
}

void LoopSet::hand_off(Loop& loop) {
  std::uint64_t seen = loop.handler_seq.load();
  bool same_handler = (seen & 1) != 0 && seen == loop.seen_by_monitor;
  loop.seen_by_monitor = seen;
  auto now = std::chrono::steady_clock::now();
  if (same_handler && hand_off_from(loop, seen)) {
    loop.eager = true;
    loop.handed_off_at = now;
  } else if (loop.eager.load() && now - loop.handed_off_at > kEagerFor) {
    loop.eager = false;
  }
}

bool LoopSet::hand_off_from(Loop& loop, std::uint64_t entered) {
  if (stopping_ || loop.handler_seq.load() != entered) return false;
  bool was_parked = !parked_.empty();
  Worker* w = spare_worker();  // may let the lock go to make a thread
  if (w == nullptr) return false;  // the handler keeps its loop; the next tick tries again
  if (stopping_ || !loop.handler_seq.compare_exchange_strong(entered, entered + 1)) {
    // The handler ended meanwhile. A new worker parks itself once it runs, or ends when stopping.
    if (was_parked) parked_.push_back(w);
    return false;
  }
  w->assigned = &loop;
  loop.driver.store(w);
  w->cv.notify_one();
  return true;
}

void LoopSet::join_ended() {
  if (ended_.empty()) return;
  std::vector<std::unique_ptr<Worker>> ended;
  ended.swap(ended_);
  mutex_.unlock();
  for (auto& w : ended) w->thread.join();
  mutex_.lock();
}

void LoopSet::release_free_memory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) MallocExtension_ReleaseFreeMemory();
  else malloc_trim(0);
}

bool LoopSet::busy() const {
  if (handlers_.load() > 0) return true;
  for (const auto& loop : loops_)
    if ((loop->handler_seq.load() & 1) != 0 || loop->eager.load()) return true;
  return false;
}

void LoopSet::monitor() {
  std::unique_lock lock(mutex_);
  auto last_work = std::chrono::steady_clock::now();
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    if (busy()) last_work = now;
    for (auto& loop : loops_) hand_off(*loop);
    join_ended();
    if (release_due(now)) {
      release_pending_ = false;
      lock.unlock();
      release_free_memory();
      lock.lock();
    }
    if (now - last_work < kTickingAfterWork) {
      monitor_cv_.wait_for(lock, kTick);
      continue;
    }
    // From here a starting handler wakes the monitor. One that started since the look above
    // (while the lock was let go, too) did not: look again.
    monitor_asleep_.store(true);
    if (busy()) {
      monitor_asleep_.store(false);
      last_work = std::chrono::steady_clock::now();
      continue;
    }
    auto woken = [&] { return stopping_ || !monitor_asleep_.load(); };
    if (release_pending_) monitor_cv_.wait_for(lock, kReleaseAfter, woken);
    else monitor_cv_.wait(lock, woken);
    monitor_asleep_.store(false);
  }
}

}  // namespace qarn::web::detail
