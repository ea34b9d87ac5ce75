// The budget of what unfinished requests hold together: when it refuses, and whom first.
#include "libs/web/detail/request_budget.hpp"

#include <gtest/gtest.h>

namespace qarn::web::detail {
namespace {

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

}  // namespace
}  // namespace qarn::web::detail
