// Temperature sensors: hwmon inputs, else thermal zones. The key form is relied on by the
// routes that pick sensors by substrings of it.
#include <algorithm>
#include <cmath>

#include "libs/hoststat/hoststat.hpp"
#include "libs/hoststat/detail/read.hpp"
#include "libs/text/text.hpp"

namespace qarn::hoststat {
namespace {

struct Input {
  std::string dir;   // the input's own directory
  std::string file;  // "temp2_input"
};

// `below` is appended to each chip's directory: "" looks in hwmon0 itself, "/device" in
// hwmon0/device.
std::vector<Input> hwmon_inputs(const Roots& roots, std::string_view below) {
  std::string base = roots.sys + "/class/hwmon";
  std::vector<Input> out;
  for (const auto& chip : detail::entries(base, "hwmon", "")) {
    std::string dir = base + "/" + chip;
    dir.append(below);
    for (auto& file : detail::entries(dir, "temp", "_input")) out.push_back({dir, std::move(file)});
  }
  return out;
}

// Empty when the file cannot be read, does not parse or holds a non-finite number; the caller
// decides whether that drops the sensor or counts as 0.
std::optional<double> read_number(const std::string& path) {
  auto text = detail::read_file(path);
  double v = 0;
  if (!text || !detail::parse_number(detail::trim(*text), v) || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Empty when there is no label file. "Package id 0" becomes "package_id_0"; trimming comes before
// the replacement, so that spaces at the ends do not turn into underscores.
std::string label_suffix(const std::string& path) {
  auto text = detail::read_file(path);
  if (!text) return {};
  std::string label(detail::trim(text::to_lower(*text)));
  std::replace(label.begin(), label.end(), ' ', '_');
  return label;
}

Error warnings(int count) { return Error("Number of warnings: " + std::to_string(count)); }

// A zone needs both its type and a whole number of millidegrees: 45500 gives 45.5. Zones have no
// limits here, so high and critical stay 0.
TemperatureReading thermal_zones(const Roots& roots) {
  TemperatureReading out;
  int skipped = 0;
  std::string base = roots.sys + "/class/thermal";
  for (const auto& zone : detail::entries(base, "thermal_zone", "")) {
    std::string dir = base + "/" + zone;
    auto type = detail::read_file(dir + "/type");
    auto temp = detail::read_file(dir + "/temp");
    std::int64_t milli = 0;
    if (!type || !temp || !detail::parse_number(detail::trim(*temp), milli)) {
      ++skipped;
      continue;
    }
    out.sensors.push_back({std::string(detail::trim(*type)), static_cast<double>(milli) / 1000.0, 0, 0});
  }
  if (skipped) out.error = warnings(skipped);
  return out;
}

}  // namespace

TemperatureReading temperatures(const Roots& roots) {
  auto inputs = hwmon_inputs(roots, "");
  // "/device" is tried only when no chip at all has inputs of its own, and the thermal zones only
  // when both searches find nothing.
  if (inputs.empty()) inputs = hwmon_inputs(roots, "/device");
  if (inputs.empty()) return thermal_zones(roots);

  TemperatureReading out;
  int skipped = 0;
  for (const auto& in : inputs) {
    // "temp2_input" gives "temp2", the stem of the input's _label, _max and _crit files.
    std::string stem = in.file.substr(0, in.file.find('_'));
    auto chip = detail::read_file(in.dir + "/name");
    auto value = read_number(in.dir + "/" + in.file);
    // One unreadable input does not fail the others: `error` can come together with sensors.
    if (!chip || !value) {
      ++skipped;
      continue;
    }
    TemperatureSensor s;
    s.sensor_key = std::string(detail::trim(*chip));
    // Chip "coretemp" with label "Core 0" gives "coretemp_core_0"; inputs without a label have the
    // bare chip name as key.
    if (auto label = label_suffix(in.dir + "/" + stem + "_label"); !label.empty()) s.sensor_key += "_" + label;
    s.temperature = *value / 1000.0;
    // A limit that is missing or unreadable is reported as 0 and is not counted as a warning.
    s.sensor_high = read_number(in.dir + "/" + stem + "_max").value_or(0) / 1000.0;
    s.sensor_critical = read_number(in.dir + "/" + stem + "_crit").value_or(0) / 1000.0;
    out.sensors.push_back(std::move(s));
  }
  if (skipped) out.error = warnings(skipped);
  return out;
}

}  // namespace qarn::hoststat
