#pragma once
// One event loop run by an elastic set of threads. Handlers run on the thread that read their
// request, without a hand-off; a thread about to run work that may block calls enter(), and
// when that leaves no thread free to run the loop, one more thread starts (up to a cap). So a
// slow handler never holds back the loop or fast requests, and idle connections hold no thread.
// Threads above the kept number end after an idle while.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qarn::web::detail {

class ElasticLoop {
 public:
  ElasticLoop(std::size_t kept_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  // Stops the loop; work in progress ends first, then every thread is joined.
  ~ElasticLoop();
  ElasticLoop(const ElasticLoop&) = delete;
  ElasticLoop& operator=(const ElasticLoop&) = delete;

  boost::asio::io_context& context() { return context_; }

  // Brackets work that may block the calling loop thread.
  void enter();
  void leave();
  class Busy {
   public:
    explicit Busy(ElasticLoop& loop) : loop_(loop) { loop_.enter(); }
    ~Busy() { loop_.leave(); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    ElasticLoop& loop_;
  };

  std::size_t threads() const { return running_.load(); }

 private:
  void start_thread();  // mutex_ held
  void run(std::list<std::thread>::iterator self);

  const std::size_t kept_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;

  std::atomic<std::size_t> busy_{0};     // threads inside enter()/leave()
  std::atomic<std::size_t> running_{0};  // threads that have not ended
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // threads that left after idling, to be joined
};

}  // namespace qarn::web::detail
