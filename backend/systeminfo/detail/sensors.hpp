#pragma once
// GET "/sensors" without the route.
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/hoststat/hoststat.hpp"

namespace qarn::systeminfo::detail {

// The temperature sensors less the processor's per-core ones; a partial reading fails.
Result<std::vector<hoststat::TemperatureSensor>> read_sensors(const hoststat::Roots& roots);

}  // namespace qarn::systeminfo::detail
