#include "libs/web/elastic_loop.hpp"

namespace qarn::web::detail {

ElasticLoop::ElasticLoop(std::size_t kept_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : kept_threads_(std::max<std::size_t>(kept_threads, 1)),
      max_threads_(std::max(max_threads, kept_threads_ + 1)),
      idle_timeout_(idle_timeout),
      keep_running_(boost::asio::make_work_guard(context_)) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kept_threads_; ++i) start_thread();
}

ElasticLoop::~ElasticLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  keep_running_.reset();
  context_.stop();
  // Threads only leave the lists under the lock, and none starts once stopping.
  for (;;) {
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mutex_);
      to_join.swap(ended_);
      for (auto& t : threads_) to_join.push_back(std::move(t));
      threads_.clear();
    }
    if (to_join.empty()) break;
    for (auto& t : to_join) t.join();
  }
}

void ElasticLoop::enter() {
  std::size_t busy = busy_.fetch_add(1) + 1;
  if (busy < running_.load()) return;
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && busy_.load() >= running_.load() && running_.load() < max_threads_) start_thread();
    to_join.swap(ended_);
  }
  for (auto& t : to_join) t.join();
}

void ElasticLoop::leave() { busy_.fetch_sub(1); }

void ElasticLoop::start_thread() {
  auto self = threads_.emplace(threads_.end());
  ++running_;
  *self = std::thread([this, self] { run(self); });
}

void ElasticLoop::run(std::list<std::thread>::iterator self) {
  for (;;) {
    // Only threads above the kept number watch for idling; the others wait without waking.
    std::size_t ran = running_.load() > kept_threads_ ? context_.run_one_for(idle_timeout_) : context_.run_one();
    if (context_.stopped()) break;
    if (ran != 0) continue;
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mutex_);
      // Leaving must still leave a thread free to run the loop.
      if (stopping_ || running_.load() <= kept_threads_ || busy_.load() + 1 >= running_.load()) continue;
      --running_;
      to_join.swap(ended_);  // threads that left before this one are joined here
      ended_.push_back(std::move(*self));
      threads_.erase(self);
    }
    for (auto& t : to_join) t.join();
    return;
  }
  std::lock_guard lock(mutex_);
  --running_;  // the destructor joins this thread
}

}  // namespace qarn::web::detail
