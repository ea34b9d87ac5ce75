// GET "/sensors": the temperature sensors without the processor's per-core ones.
#include "backend/systeminfo/detail/sensors.hpp"
#include "backend/systeminfo/systeminfo.hpp"
#include "libs/log/log.hpp"

namespace qarn::systeminfo {
namespace detail {

Result<std::vector<hoststat::TemperatureSensor>> read_sensors(const hoststat::Roots& roots) {
  auto reading = hoststat::temperatures(roots);
  // A reading that carries an error fails as a whole: its sensors are dropped, not returned in
  // part.
  if (reading.error) return fail(*reading.error);
  // The text may stand anywhere in the key, so a key holding "coretemp_core_0" goes, while one
  // with "coretemp_package" stays.
  std::erase_if(reading.sensors, [](const hoststat::TemperatureSensor& s) {
    return s.sensor_key.find("coretemp_core") != std::string::npos;
  });
  // The move is spelled out because a returned member, unlike a whole local, would be copied.
  return std::move(reading.sensors);
}

}  // namespace detail

web::Handler sensors(State& state) {
  return [&state](web::Context& c) {
    auto found = detail::read_sensors(state.roots_);
    if (!found) {
      log::error(found.error().message());
      return c.text(500, found.error().message());
    }
    c.json(200, *found);
  };
}

}  // namespace qarn::systeminfo
