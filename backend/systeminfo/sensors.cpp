// GET "/sensors": the temperature sensors without the processor's per-core ones.
#include "backend/systeminfo/internal.hpp"
#include "libs/log/log.hpp"

namespace qarn::systeminfo {
namespace detail {

Result<std::vector<hoststat::TemperatureSensor>> readSensors(const hoststat::Roots& roots) {
  auto reading = hoststat::temperatures(roots);
  if (reading.error) return fail(*reading.error);
  std::erase_if(reading.sensors, [](const hoststat::TemperatureSensor& s) {
    return s.sensor_key.find("coretemp_core") != std::string::npos;
  });
  return std::move(reading.sensors);
}

}  // namespace detail

void Sensors(web::Context& c) {
  auto sensors = detail::readSensors(hoststat::Roots::from_environment());
  if (!sensors) {
    log::error(sensors.error().message());
    return c.text(500, sensors.error().message());
  }
  c.json(200, *sensors);
}

}  // namespace qarn::systeminfo
