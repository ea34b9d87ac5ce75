#pragma once
// The tests' view of what the routes keep in the State between requests.
#include "backend/systeminfo/systeminfo.hpp"

namespace qarn::systeminfo::detail {

struct StateAccess {
  static const IOCache& iocache(const State& state) { return state.iocache; }
};

}  // namespace qarn::systeminfo::detail
