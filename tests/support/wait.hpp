#pragma once
// Bounded polling for a condition. Header-only, so that the smallest unit test can use it.
#include <chrono>
#include <functional>
#include <thread>

namespace qarn::testsupport {

using namespace std::chrono_literals;

// Polls cond every 10 ms until it holds or the timeout passes; returns its last value.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace qarn::testsupport
