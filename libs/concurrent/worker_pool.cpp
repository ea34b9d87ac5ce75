#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include "libs/concurrent/concurrent.hpp"

namespace qarn::concurrent {

struct WorkerPool::Batch {
  std::size_t count = 0;
  void* task = nullptr;
  void (*call)(void*, std::size_t) = nullptr;
  std::atomic<std::size_t> next{0};  // the next task index to take
  // Under the pool's mutex:
  std::size_t finished = 0;
  unsigned helpers = 0;  // pool threads that may still touch the batch
  std::exception_ptr error;
  std::condition_variable done;
};

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // fewer threads only make the batches slower
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t WorkerPool::work_on(Batch& batch) {
  std::size_t ran = 0;
  for (std::size_t i; (i = batch.next.fetch_add(1, std::memory_order_relaxed)) < batch.count; ++ran) {
    try {
      batch.call(batch.task, i);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!batch.error) batch.error = std::current_exception();
    }
  }
  return ran;
}

void WorkerPool::retire(Batch& batch, std::size_t ran) {
  // Every task is taken once work_on returns, so no one else needs to find the batch.
  if (auto at = std::find(queue_.begin(), queue_.end(), &batch); at != queue_.end()) queue_.erase(at);
  batch.finished += ran;
}

void WorkerPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Batch& batch = *queue_.front();
    ++batch.helpers;
    lock.unlock();
    std::size_t ran = work_on(batch);
    lock.lock();
    retire(batch, ran);
    --batch.helpers;
    // Notified under the lock: the caller cannot return, and free the batch, before it is done.
    if (batch.finished == batch.count && batch.helpers == 0) batch.done.notify_one();
  }
}

void WorkerPool::run_erased(std::size_t count, void* task, void (*call)(void*, std::size_t)) {
  if (count == 0) return;
  Batch batch;
  batch.count = count;
  batch.task = task;
  batch.call = call;
  const bool shared = count > 1 && !threads_.empty();
  if (shared) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&batch);
    }
    wake_.notify_all();
  }
  std::size_t ran = work_on(batch);
  std::unique_lock lock(mutex_);
  retire(batch, ran);
  batch.done.wait(lock, [&] { return batch.finished == batch.count && batch.helpers == 0; });
  if (batch.error) std::rethrow_exception(batch.error);
}

}  // namespace qarn::concurrent
