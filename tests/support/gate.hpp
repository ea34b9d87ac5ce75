#pragma once
// A gate that holds the threads passing it (a test's handlers, mostly) until the test opens it,
// and counts who came. Header-only, like wait.hpp.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qarn::testsupport {

class Gate {
 public:
  Gate() = default;
  // A test that ends early lets what it holds go; the held threads must end before the gate goes.
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Waits until the gate opens: true. False when `stop` is requested first, or `bound` passes
  // (so that a fault fails the test instead of hanging it).
  bool pass(std::stop_token stop = {}, std::chrono::milliseconds bound = std::chrono::hours(1)) {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    return cv_.wait_for(lock, stop, bound, [&] { return open_; });
  }
  // Until n threads have come to the gate, within `bound`.
  bool wait_entered(int n, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return entered_ >= n; });
  }
  int entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace qarn::testsupport
