#pragma once
// The steps of one GET "/process" listing.
#include <vector>

#include "backend/systeminfo/detail/caches.hpp"
#include "backend/systeminfo/systeminfo.hpp"

namespace qarn::systeminfo::detail {

Result<ProcessInfo> getProcessInfo(hoststat::Process& p, IOCache& cache);

// Gathers on the pool and the calling thread.
Result<std::vector<ProcessInfo>> GetProcessList(const hoststat::Roots& roots, IOCache& cache,
                                                concurrent::WorkerPool& pool);

}  // namespace qarn::systeminfo::detail
