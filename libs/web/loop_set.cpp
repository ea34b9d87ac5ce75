#include "libs/web/detail/loop_set.hpp"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/post.hpp>

// tcmalloc keeps the pages that ended threads freed; where it is the allocator, hand them back.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace qarn::web::detail {

namespace {
constexpr auto kTick = std::chrono::milliseconds(1);
// The monitor ticks while handlers ran this recently, and sleeps without waking otherwise.
constexpr auto kTickingAfterWork = std::chrono::milliseconds(100);
// How long after a hand-off a loop hands off every handler as it starts.
constexpr auto kEagerFor = std::chrono::milliseconds(50);
// Memory goes back once no spare thread has ended for this long.
constexpr auto kReleaseAfter = std::chrono::seconds(1);
}  // namespace

struct LoopSet::Worker {
  std::thread thread;
  std::condition_variable cv;
  Loop* assigned = nullptr;  // mutex_
};

LoopSet::LoopSet(std::size_t loops, std::size_t max_handlers, std::chrono::milliseconds spare_idle)
    : max_handlers_(max_handlers), spare_idle_(spare_idle) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::max<std::size_t>(loops, 1); ++i) {
    auto& loop = *loops_.emplace_back(std::make_unique<Loop>());
    loop.owner = this;
    loop.index = i;
    Worker& w = spare_worker();
    w.assigned = &loop;
    loop.driver.store(&w);
  }
  monitor_ = std::thread([this] { monitor(); });
}

LoopSet::~LoopSet() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Worker* w : parked_) w->cv.notify_one();
    monitor_cv_.notify_all();
  }
  monitor_.join();
  for (auto& loop : loops_) {
    loop->keep_running.reset();
    loop->context.stop();
  }
  // Once stopping, no worker is made and none leaves the lists; a worker in a handler ends
  // when its handler returns.
  std::list<std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
    ended.swap(ended_);
  }
  for (auto& w : workers) w->thread.join();
  for (auto& w : ended) w->thread.join();
}

LoopSet::Loop& LoopSet::next_loop() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

bool LoopSet::admit_handler() {
  if (handlers_.fetch_add(1) < max_handlers_) return true;
  handlers_.fetch_sub(1);
  return false;
}

void LoopSet::handler_done() { handlers_.fetch_sub(1); }

LoopSet::HandlerRun::HandlerRun(Loop& loop) : loop_(loop), entered_(loop.handler_seq.fetch_add(1) + 1) {
  if (loop_.eager.load(std::memory_order_relaxed)) {
    std::lock_guard lock(loop_.owner->mutex_);
    loop_.owner->hand_off_from(loop_, entered_);
  }
  loop_.owner->wake_monitor();
}

bool LoopSet::HandlerRun::finish() {
  std::uint64_t expected = entered_;
  if (loop_.handler_seq.compare_exchange_strong(expected, entered_ + 1)) return true;
  // Handed off: the monitor sets the new driver under its lock before anyone can see this.
  std::lock_guard lock(loop_.owner->mutex_);
  return false;
}

void LoopSet::wake_monitor() {
  if (!monitor_asleep_.load(std::memory_order_relaxed) || !monitor_asleep_.exchange(false)) return;
  std::lock_guard lock(mutex_);
  monitor_cv_.notify_one();
}

LoopSet::Worker& LoopSet::spare_worker() {
  if (!parked_.empty()) {
    Worker* w = parked_.back();
    parked_.pop_back();
    return *w;
  }
  auto& w = *workers_.emplace_back(std::make_unique<Worker>());
  ++threads_;
  w.thread = std::thread([this, &w] { work(w); });
  return w;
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
  if (self.assigned != nullptr && self.assigned->driver.load() == &self) return stopping_ ? nullptr : self.assigned;
  self.assigned = nullptr;
  if (stopping_) return nullptr;
  parked_.push_back(&self);
  bool woken = self.cv.wait_for(lock, spare_idle_, [&] { return stopping_ || self.assigned != nullptr; });
  if (stopping_) return nullptr;
  if (woken) return self.assigned;
  // Nobody needed this thread for a while: it ends, and the monitor joins it.
  std::erase(parked_, &self);
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == &self; });
  ended_.push_back(std::move(*it));
  workers_.erase(it);
  --threads_;
  ++ended_since_release_;
  last_end_ = std::chrono::steady_clock::now();
  monitor_cv_.notify_one();
  monitor_asleep_ = false;
  return nullptr;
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
  if (stopping_ || !loop.handler_seq.compare_exchange_strong(entered, entered + 1)) return false;
  Worker& w = spare_worker();
  w.assigned = &loop;
  loop.driver.store(&w);
  w.cv.notify_one();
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

void LoopSet::monitor() {
  std::unique_lock lock(mutex_);
  auto last_work = std::chrono::steady_clock::now();
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    bool working = handlers_.load() > 0;
    for (auto& loop : loops_) {
      working = working || (loop->handler_seq.load() & 1) != 0 || loop->eager.load();
      hand_off(*loop);
    }
    join_ended();
    if (ended_since_release_ > 0 && now - last_end_ >= kReleaseAfter) {
      ended_since_release_ = 0;
      lock.unlock();
      release_free_memory();
      lock.lock();
    }
    if (working) last_work = now;
    if (now - last_work < kTickingAfterWork) {
      monitor_cv_.wait_for(lock, kTick);
    } else if (ended_since_release_ > 0) {
      monitor_cv_.wait_for(lock, kReleaseAfter);
    } else {
      monitor_asleep_ = true;
      monitor_cv_.wait(lock, [&] { return stopping_ || !monitor_asleep_.load(); });
    }
  }
}

}  // namespace qarn::web::detail
