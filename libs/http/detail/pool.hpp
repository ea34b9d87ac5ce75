#pragma once
// A transfer's libcurl handles, and the idle ones a Client keeps for its next transfers.
#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace qarn::http::detail {

// An easy handle and the multi handle that drives it. The connection the easy handle used last
// stays in the multi handle's cache (one at most), for the handle's next transfer.
class Handle {
 public:
  Handle() = default;  // none
  static Handle open();  // invalid when libcurl cannot make the handles
  ~Handle();
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;

  bool valid() const { return multi_ != nullptr && easy_ != nullptr; }
  CURLM* multi() const { return multi_; }
  CURL* easy() const { return easy_; }

 private:
  void release();

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

// The idle handles of one Client, the most recently used first out.
class Pool {
 public:
  Handle take();
  // `handle` is out of its multi handle; its options are reset here, so that nothing of its last
  // request reaches the next one.
  void give(Handle handle);

 private:
  struct Idle {
    Handle handle;
    std::chrono::steady_clock::time_point since;
  };
  // Moves the handles idle too long into `out`, to be closed outside the lock.
  void expire(std::chrono::steady_clock::time_point now, std::vector<Idle>& out);

  std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first
};

}  // namespace qarn::http::detail
