// The routes' shared state, made once at start.
#include <re2/re2.h>

#include "backend/systeminfo/detail/process.hpp"
#include "backend/systeminfo/detail/uptime.hpp"
#include "backend/systeminfo/systeminfo.hpp"

namespace qarn::systeminfo {

State::State(hoststat::Roots host_roots)
    : roots_(std::move(host_roots)),
      uptimeRegex(std::make_unique<const re2::RE2>(std::string(detail::kUptimePattern))),
      pool_(concurrent::usable_cpus()) {}

State::~State() = default;

}  // namespace qarn::systeminfo
