#include <system_error>
#include <utility>

#include "libs/concurrent/concurrent.hpp"

namespace qarn::concurrent {

TaskGroup::~TaskGroup() { stop(); }

bool TaskGroup::start(std::move_only_function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that stop() takes after requesting: a task either comes before
  // stop() takes the list, and is joined, or is refused.
  if (stop_.stop_requested()) return false;
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done.load(std::memory_order_acquire)) return false;
    t.thread.join();
    return true;
  });
  // The entry comes first: once the thread runs, nothing is left that could fail.
  Task& entry = tasks_.emplace_back();
  try {
    // The thread touches only its own flag after the task, never the group; the entry (a list
    // node, which never moves) is erased only after the thread is joined.
    entry.thread = std::thread([task = std::move(task), token = stop_.get_token(), &done = entry.done]() mutable {
      task(std::move(token));
      done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    tasks_.pop_back();
    return false;
  }
  return true;
}

void TaskGroup::stop() {
  stop_.request_stop();
  std::list<Task> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& t : batch) t.thread.join();
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace qarn::concurrent
