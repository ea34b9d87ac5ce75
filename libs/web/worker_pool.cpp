#include "libs/web/worker_pool.hpp"

namespace qarn::web::detail {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t kept_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), kept_threads_(kept_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> to_join;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_ended_.wait(lock, [&] { return running_ == 0; });
    to_join.swap(ended_);
  }
  for (auto& t : to_join) t.join();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void WorkerPool::submit(Task task) {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (waiting_ >= queue_.size()) {
      wake_.notify_one();
    } else if (running_ < max_threads_) {
      auto self = threads_.emplace(threads_.end());
      *self = std::thread([this, self] { work(self); });
      ++running_;
    }
    to_join.swap(ended_);
  }
  for (auto& t : to_join) t.join();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds is released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++waiting_;
    bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --waiting_;
    if (!woken && running_ > kept_threads_) break;
  }
  --running_;
  ended_.push_back(std::move(*self));
  threads_.erase(self);
  all_ended_.notify_all();
}

}  // namespace qarn::web::detail
