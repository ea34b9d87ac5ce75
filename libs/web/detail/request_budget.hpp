#pragma once
// One budget for what the unfinished requests of an engine hold together: the room their heads
// are read into and the bodies buffered before their handlers. Every connection bounds its own
// request; this bounds their sum, so that many clients that each stay within the per-request
// limits cannot together take the memory of a small box. Past the budget the requests that hold
// the most are refused, down to a low mark, so that one refusal round makes room for a while
// and a newcomer with an ordinary head is the last to go.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qarn::web::detail {

class RequestBudget {
 public:
  explicit RequestBudget(std::size_t budget) : budget_(budget) {}

  // One request's holding went from `before` to `after`. True when it grew and the total is
  // now over the budget: time to refuse some.
  bool change(std::size_t before, std::size_t after) {
    std::size_t total = total_.fetch_add(after - before, std::memory_order_relaxed) + (after - before);
    return after > before && total > budget_;
  }

  std::size_t total() const { return total_.load(std::memory_order_relaxed); }
  std::size_t budget() const { return budget_; }
  // Where a refusal round brings the total down to.
  std::size_t low_mark() const { return budget_ / 4 * 3; }

  struct Holding {
    std::size_t bytes = 0;
    std::int64_t since = 0;  // when its connection began to wait for the request: older goes first
    std::size_t index = 0;   // the caller's own
  };

  // Puts the largest holdings first (the longest waiting first among equals) and says how many
  // of them, from the front, must go for `total` to come down to the low mark; none while the
  // total is within the budget.
  std::size_t order_for_refusal(std::vector<Holding>& holdings, std::size_t total) const;

  // Runs a refusal round, one at a time, from any thread. A call that meets a round under way
  // returns at once and that round's thread runs one more when it ends: its walk may have passed
  // the request that grew. So every growth past the budget has a round that starts after it.
  template <class Round>
  void run_round(Round&& round) {
    if (rounds_asked_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    for (;;) {
      const std::size_t asked = rounds_asked_.load(std::memory_order_acquire);
      try {
        round();
      } catch (...) {
        rounds_asked_.store(0);  // the next growth starts rounds again
        throw;
      }
      // What was asked during the round is left over: one more round answers all of it.
      if (rounds_asked_.fetch_sub(asked, std::memory_order_acq_rel) == asked) return;
    }
  }

 private:
  const std::size_t budget_;
  // Sums of unsigned differences: it wraps below zero only for a moment, between two changes.
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> rounds_asked_{0};  // calls of run_round not yet answered by a round
};

}  // namespace qarn::web::detail
