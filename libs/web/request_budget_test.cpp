// The budget of what unfinished requests hold together: when it refuses, and whom first.
#include "libs/web/detail/request_budget.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gate.hpp"

namespace qarn::web::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;

TEST(RequestBudget, RefusesOnlyPastTheBudgetAndDownToThreeQuartersOfIt) {
  // Holdings of 2 MiB, twice 1 MiB less a byte, a newcomer's 16 KiB and two of 1 KiB.
  const std::size_t all = 4 * kMiB - 2 + (16 << 10) + (2 << 10);
  struct Case {
    const char* name;
    std::size_t budget;
    std::size_t total;
    std::size_t refused;
  };
  const Case cases[] = {
      {"one byte below", 4 * kMiB, 4 * kMiB - 1, 0},
      {"at the budget", 4 * kMiB, 4 * kMiB, 0},
      {"one byte over: the largest brings it to the low mark", 4 * kMiB, 4 * kMiB + 1, 1},
      {"far over: the large ones go, the newcomer stays", 1 * kMiB, all, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBudget b(c.budget);
    std::vector<RequestBudget::Holding> holdings = {
        {.bytes = 1 * kMiB - 1, .since = 1, .index = 0}, {.bytes = 16 << 10, .since = 9, .index = 1},
        {.bytes = 2 * kMiB, .since = 5, .index = 2},     {.bytes = 1 << 10, .since = 2, .index = 3},
        {.bytes = 1 * kMiB - 1, .since = 0, .index = 4}, {.bytes = 1 << 10, .since = 3, .index = 5},
    };
    EXPECT_EQ(b.order_for_refusal(holdings, c.total), c.refused);
    if (c.refused == 0) continue;
    // Largest first; of two equal ones, the one that has waited longer.
    std::vector<std::size_t> order;
    for (const auto& h : holdings) order.push_back(h.index);
    EXPECT_EQ(order, (std::vector<std::size_t>{2, 4, 0, 1, 3, 5}));
  }
}

TEST(RequestBudget, TellsWhenAGrowthPassesTheBudget) {
  RequestBudget b(1000);
  EXPECT_FALSE(b.change(0, 999));
  EXPECT_FALSE(b.change(999, 1000)) << "at the budget";
  EXPECT_TRUE(b.change(0, 1)) << "one byte over";
  EXPECT_FALSE(b.change(1, 0)) << "a request that shrinks never asks for refusals";
  EXPECT_EQ(b.total(), 1000u);
  EXPECT_FALSE(b.change(1000, 0));
  EXPECT_EQ(b.total(), 0u);
  EXPECT_EQ(b.low_mark(), 750u);
}

// A growth past the budget that meets a round under way on another thread: that round's walk may
// have passed the request already, so a round must follow, though no request grows again.
TEST(RequestBudget, AGrowthThatMeetsARoundUnderWayHasARoundAfterIt) {
  RequestBudget b(1000);
  testsupport::Gate first_round;
  std::mutex mutex;
  std::vector<std::size_t> seen;  // the total each round saw
  auto rounds = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  auto round = [&] {
    {
      std::lock_guard lock(mutex);
      seen.push_back(b.total());
    }
    if (rounds() == 1) first_round.pass({}, 30s);  // bounded, should the call below wait for it
  };
  ASSERT_TRUE(b.change(0, 1001));
  std::jthread under_way([&] { b.run_round(round); });
  ASSERT_TRUE(first_round.wait_entered(1));
  ASSERT_TRUE(b.change(0, 500));
  b.run_round(round);
  EXPECT_EQ(rounds(), 1u) << "one round at a time, and this call does not wait for the one under way";
  first_round.open();
  under_way.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1001, 1501}));
}

// Many threads asking at once: rounds never overlap, and the last ask has a round after it.
TEST(RequestBudget, RoundsNeverOverlapAndTheLastAskHasARoundAfterIt) {
  constexpr int kThreads = 8;
  constexpr int kAsks = 5000;
  RequestBudget b(0);
  std::atomic<std::uint64_t> ticket{0};  // one order for asks and the starts of rounds
  std::atomic<std::uint64_t> last_ask{0};
  std::atomic<std::uint64_t> last_round{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto round = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    last_round = ++ticket;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t)
    askers.emplace_back([&] {
      for (int i = 0; i < kAsks; ++i) {
        const std::uint64_t asked = ++ticket;
        std::uint64_t last = last_ask.load();
        while (last < asked && !last_ask.compare_exchange_weak(last, asked)) {
        }
        b.run_round(round);
      }
    });
  for (auto& t : askers) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_GT(last_round.load(), last_ask.load());
}

}  // namespace
}  // namespace qarn::web::detail
