#pragma once
// The small concurrent containers shared by pollers, watchers and routes: one lock each, and
// walks over a snapshot so that no caller runs under another's lock.
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qarn::containers::detail {

template <class K, class V>
class ConcurrentMap {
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
class ConcurrentSet {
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

// Background tasks on threads of their own. Finished threads are joined when the next task
// starts, so that containers that come and go leave nothing behind; wait joins the rest.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  template <class F>
  void go(F&& task) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](Task& t) {
      if (!t.done->load(std::memory_order_acquire)) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread touches only its own flag after the task, never the group.
    tasks_.push_back({std::thread([task = std::forward<F>(task), done]() mutable {
                        task();
                        done->store(true, std::memory_order_release);
                      }),
                      done});
  }

  // Joins every task, also those started meanwhile; the tasks must have been told to end.
  void wait() {
    for (;;) {
      std::list<Task> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(tasks_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.thread.join();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace qarn::containers::detail
