// Interface counters from /proc/net/dev and block-device counters from /proc/diskstats.
#include <array>

#include "libs/hoststat/hoststat.hpp"
#include "libs/hoststat/detail/read.hpp"

namespace qarn::hoststat {
namespace {

using detail::for_each_field;
using detail::for_each_line;
using detail::parse_number;

// The value of "E:ID_SERIAL=" in the device database's record of a block device.
std::string serial_number(const Roots& roots, std::string_view major, std::string_view minor) {
  // The record's file is named by type and device number: major 8, minor 0 gives "b8:0". A device
  // without a readable record yields an empty serial, not an error.
  std::string path = roots.udev_data + "/b";
  path.append(major).append(":").append(minor);
  auto text = detail::read_file(path);
  if (!text) return {};
  std::string serial;
  for_each_line(*text, [&](std::string_view line) {
    constexpr std::string_view kEy = "E:ID_SERIAL=";
    // The first value that is not empty wins, and later lines cannot replace it.
    if (serial.empty() && line.starts_with(kEy)) serial = std::string(line.substr(kEy.size()));
  });
  return serial;
}

// Only device-mapper devices have this file, so for a plain disk the read fails and the label
// stays empty.
std::string device_mapper_name(const Roots& roots, std::string_view device) {
  std::string path = roots.sys + "/class/block/";
  path.append(device).append("/dm/name");
  auto text = detail::read_file(path);
  return text ? std::string(detail::trim(*text)) : std::string();
}

}  // namespace

Result<std::vector<InterfaceCounters>> net_io(const Roots& roots) {
  std::string path = roots.proc + "/net/dev";
  auto text = detail::read_file(path);
  if (!text) return fail(text.error());
  std::vector<InterfaceCounters> out;
  std::optional<Error> bad;
  int line_no = 0;
  for_each_line(*text, [&](std::string_view line) {
    if (++line_no <= 2 || bad) return;  // two heading lines
    // An interface alias may hold a colon itself, and the counters hold none, so the last colon
    // ends the name: "eth0:1: 100 ..." gives "eth0:1".
    auto colon = line.rfind(':');
    if (colon == std::string_view::npos) {
      if (!detail::trim(line).empty()) bad = detail::parse_error(path, line);
      return;
    }
    std::array<std::uint64_t, 16> v{};
    std::size_t n = 0;
    bool ok = true;
    for_each_field(line.substr(colon + 1), [&](std::string_view f) {
      // The index advances only while ok holds, and fields past the sixteenth are ignored.
      if (n < v.size()) ok = ok && parse_number(f, v[n++]);
    });
    // A short line is rejected as a whole, since its missing columns would otherwise pass for
    // zeros.
    if (!ok || n < v.size()) {
      bad = detail::parse_error(path, line);
      return;
    }
    InterfaceCounters c;
    c.name = std::string(detail::trim(line.substr(0, colon)));
    c.bytes_recv = v[0];
    c.packets_recv = v[1];
    c.errin = v[2];
    c.dropin = v[3];
    c.fifoin = v[4];
    // The eight receive columns come first, so the transmit side starts at 8. The columns not
    // copied must still parse.
    c.bytes_sent = v[8];
    c.packets_sent = v[9];
    c.errout = v[10];
    c.dropout = v[11];
    c.fifoout = v[12];
    out.push_back(std::move(c));
  });
  if (bad) return fail(*bad);
  return out;
}

// Reads the table once, then up to two small files for each device. Failure of those leaves a text
// empty, while a bad table line fails the call.
Result<std::map<std::string, DiskCounters>> disk_io(const Roots& roots) {
  std::string path = roots.proc + "/diskstats";
  auto text = detail::read_file(path);
  if (!text) return fail(text.error());
  std::map<std::string, DiskCounters> out;
  std::optional<Error> bad;
  for_each_line(*text, [&](std::string_view line) {
    if (bad || detail::trim(line).empty()) return;
    // major minor name, then at least eleven counters
    std::array<std::string_view, 3> head;
    std::array<std::uint64_t, 11> v{};
    std::size_t n = 0;
    bool ok = true;
    for_each_field(line, [&](std::string_view f) {
      if (n < head.size()) head[n] = f;
      else if (n < head.size() + v.size()) ok = ok && parse_number(f, v[n - head.size()]);
      ++n;
    });
    if (!ok || n < head.size() + v.size()) {
      bad = detail::parse_error(path, line);
      return;
    }
    DiskCounters d;
    d.read_count = v[0];
    d.merged_read_count = v[1];
    // The kernel reports sectors of 512 bytes here whatever the device's own sector size: 2000
    // sectors are 1024000 bytes.
    d.read_bytes = v[2] * 512;
    d.read_time = v[3];
    d.write_count = v[4];
    d.merged_write_count = v[5];
    d.write_bytes = v[6] * 512;
    d.write_time = v[7];
    d.iops_in_progress = v[8];
    d.io_time = v[9];
    d.weighted_io = v[10];
    d.name = std::string(head[2]);
    d.serial_number = serial_number(roots, head[0], head[1]);
    d.label = device_mapper_name(roots, head[2]);
    // Should a name occur twice, the later line replaces the earlier one.
    out.insert_or_assign(d.name, std::move(d));
  });
  if (bad) return fail(*bad);
  return out;
}

}  // namespace qarn::hoststat
