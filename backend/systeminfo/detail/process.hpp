#pragma once
// The steps of one GET "/process" listing.
#include <vector>

#include "backend/systeminfo/detail/caches.hpp"
#include "backend/systeminfo/systeminfo.hpp"

namespace qarn::systeminfo::detail {

Result<ProcessInfo> getProcessInfo(hoststat::Process& p, IOCache& cache);

// Gathers on at most `workers` threads.
Result<std::vector<ProcessInfo>> GetProcessList(const hoststat::Roots& roots, IOCache& cache, unsigned workers);

// One per core, within bounds that keep a small box busy and a large one from spawning dozens.
unsigned default_workers();

}  // namespace qarn::systeminfo::detail
