#pragma once
// The background tasks of the pollers and watchers.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qarn::containers::detail {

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
