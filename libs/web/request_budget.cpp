/*
 * Reorders holdings so that the first ones, as many as returned, are those to refuse.
 */
#include "libs/web/detail/request_budget.hpp"

#include <algorithm>

namespace qarn::web::detail {

std::size_t RequestBudget::order_for_refusal(std::vector<Holding>& holdings, std::size_t total) const {
  if (total <= budget_) return 0;
  std::sort(holdings.begin(), holdings.end(), [](const Holding& a, const Holding& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.since < b.since;
  });
  std::size_t count = 0;
  for (const Holding& h : holdings) {
    if (total <= low_mark()) break;
    // The total is unsigned: the min stops it at 0 where a holding exceeds what is left.
    total -= std::min(total, h.bytes);
    ++count;
  }
  return count;
}

}  // namespace qarn::web::detail
