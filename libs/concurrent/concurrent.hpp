#pragma once
// Small concurrent pieces shared by background tasks and routes: containers with one lock each,
// whose walks go over a snapshot so that no caller runs under another's lock, a worker pool
// made once at start that runs the per-item tasks of a request, and the group that owns the
// background tasks.
#include <atomic>
#include <condition_variable>
#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qarn::concurrent {

template <class K, class V>
class Map {
 public:
  void store(const K& key, V value) {
    std::lock_guard lock(mutex_);
    map_.insert_or_assign(key, std::move(value));
  }
  std::optional<V> load_and_delete(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    map_.erase(it);
    return v;
  }
  // Stores the value and gives the one it replaces.
  std::optional<V> exchange(const K& key, const V& value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(key, value);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, value);
  }
  std::optional<V> load(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // Every value at one moment, in no particular order.
  std::vector<V> values() const {
    std::lock_guard lock(mutex_);
    std::vector<V> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(v);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<K, V> map_;
};

template <class K>
class Set {
 public:
  bool insert(const K& key) {
    std::lock_guard lock(mutex_);
    return set_.insert(key).second;
  }
  bool contains(const K& key) const {
    std::lock_guard lock(mutex_);
    return set_.contains(key);
  }
  void erase(const K& key) {
    std::lock_guard lock(mutex_);
    set_.erase(key);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<K> set_;
};

// A fixed set of threads, made once, that runs batches of tasks for callers who wait for them.
//
// The caller of run() works on its own batch as well, so a batch finishes even when every pool
// thread is busy elsewhere: with an earlier caller's batch (served first: batches are taken in the
// order they came), or blocked in a task that itself runs a batch. No batch ever waits for a
// thread that only another batch's end would free.
//
// Thread safety: run() may be called from any threads at once, pool threads included.
class WorkerPool {
 public:
  // Starts up to `threads` threads; fewer when the system refuses more (0 leaves every batch to
  // its caller, which is slower but still correct).
  explicit WorkerPool(std::size_t threads);
  // Requires that no run() is in progress.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Calls task(i) once for every i in [0, count), on the pool's threads and the calling thread,
  // and returns when every call has returned. Calls run in no particular order. The first
  // exception a task throws is rethrown here, once the other calls have run.
  template <class F>
  void run(std::size_t count, F&& task) {
    using Task = std::remove_reference_t<F>;
    run_erased(count, const_cast<void*>(static_cast<const void*>(std::addressof(task))),
               [](void* t, std::size_t i) { (*static_cast<Task*>(t))(i); });
  }

 private:
  struct Batch;
  void run_erased(std::size_t count, void* task, void (*call)(void*, std::size_t));
  std::size_t work_on(Batch& batch);
  void retire(Batch& batch, std::size_t ran);  // under mutex_
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch*> queue_;  // batches with tasks not yet taken, oldest first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Background tasks, each on a thread of its own, owned by the group: nothing runs detached.
// Every task gets the group's stop token; a task that can wait long (a poller, a child program)
// must end soon once it is requested. Finished threads are joined when the next task starts, so
// that tasks which come and go leave nothing behind.
//
// Thread safety: go() and stop() may be called from any threads at once, tasks included (a task
// must not call stop() on its own group).
class TaskGroup {
 public:
  TaskGroup() = default;
  // stop(): an owner that goes ends its tasks first.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task(stop_token), or task(), on a thread of its own. False, with the task not run,
  // once stop() has begun or when the system makes no more threads: the caller reports it.
  template <class F>
    requires std::invocable<F&, std::stop_token> || std::invocable<F&>
  [[nodiscard]] bool go(F&& task) {
    if constexpr (std::invocable<F&, std::stop_token>) {
      return start(std::forward<F>(task));
    } else {
      return start([task = std::forward<F>(task)](std::stop_token) mutable { task(); });
    }
  }

  // Requests every task's stop, refuses new tasks from here on, and joins every task.
  void stop();

  // Tasks not yet joined (finished ones included until the next go or stop).
  std::size_t size() const;

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  bool start(std::move_only_function<void(std::stop_token)> task);

  mutable std::mutex mutex_;
  std::stop_source stop_;
  std::list<Task> tasks_;
};

// The CPUs the calling thread may run on (at start, the process's affinity), lowered to its
// control group's CPU quota rounded up; at least 1. Sizes thread pools and event loops.
std::size_t usable_cpus();

}  // namespace qarn::concurrent
