#pragma once
// Threads that run request handlers away from the I/O threads. The pool grows by one thread
// whenever a task arrives and no idle thread is left to take it, up to a cap; threads above the
// kept number end after an idle while. Tasks must not throw.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace qarn::web::detail {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(std::size_t max_threads, std::size_t kept_threads, std::chrono::milliseconds idle_timeout);
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Task task);

  std::size_t threads() const;

 private:
  void work(std::list<std::thread>::iterator self);

  const std::size_t max_threads_;
  const std::size_t kept_threads_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<Task> queue_;
  std::size_t waiting_ = 0;  // threads blocked waiting for a task
  std::size_t running_ = 0;  // threads that have not ended
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // threads that left after idling, to be joined
};

}  // namespace qarn::web::detail
