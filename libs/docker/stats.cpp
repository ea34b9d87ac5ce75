// Decoding of one statistics document: only the fields the lab reads, each checked for its type.
#include <array>
#include <cstdint>

#include <boost/json.hpp>

#include "libs/docker/docker.hpp"
#include "libs/json/record.hpp"

namespace qarn::docker {

constexpr auto record_fields(std::type_identity<CPUStats>) {
  using R = CPUStats;
  return json::record("CPUStats", QARN_FIELD(total_usage, "cpu_usage.total_usage"),
                      QARN_FIELD(system_cpu_usage, "system_cpu_usage"), QARN_FIELD(online_cpus, "online_cpus"));
}

constexpr auto record_fields(std::type_identity<NetworkStats>) {
  using R = NetworkStats;
  return json::record("NetworkStats", QARN_FIELD(rx_bytes, "rx_bytes"), QARN_FIELD(tx_bytes, "tx_bytes"));
}

constexpr auto record_fields(std::type_identity<BlkioEntry>) {
  using R = BlkioEntry;
  return json::record("BlkioEntry", QARN_FIELD(op, "op"), QARN_FIELD(value, "value"));
}

namespace {

// The networks come as an object by interface name, of which only the values count.
struct ObjectValues {
  template <class T>
  static Result<void> read(json::Reader& r, const boost::json::value& v, std::vector<T>& out) {
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_object()) return fail(r.mismatch(v, "object", json::Reader::Target::kContainer));
    out.resize(v.get_object().size());
    auto next = out.begin();
    for (const auto& member : v.get_object())
      if (auto ok = r.read(member.value(), *next++); !ok) return ok;
    return {};
  }
};

}  // namespace

constexpr auto record_fields(std::type_identity<Stats>) {
  using R = Stats;
  return json::record("Stats", QARN_FIELD(cpu_stats, "cpu_stats"), QARN_FIELD(precpu_stats, "precpu_stats"),
                      QARN_FIELD(memory_usage, "memory_stats.usage"), QARN_FIELD(memory_limit, "memory_stats.limit"),
                      QARN_FIELD(networks, "networks", ObjectValues),
                      QARN_FIELD(io_service_bytes_recursive, "blkio_stats.io_service_bytes_recursive"),
                      QARN_FIELD(pids_current, "pids_stats.current"));
}

namespace {

// As the engine's own client words its failures: the path of keys unquoted, and a number named
// by its text only when it does not fit a numeric field.
constexpr json::ReadStyle kStyle{
    .dotted_paths = true, .number_text_for_scalars = false, .number_text_for_containers = false};

}  // namespace

Result<Stats> decode_stats(std::string_view line) {
  // A document is a few kilobytes: the parser's work space and the document both live on the
  // stack, spilling to the heap beyond it.
  std::array<unsigned char, 16384> buffer;
  std::array<unsigned char, 2048> work;
  boost::json::monotonic_resource memory(buffer.data(), buffer.size());
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::json::parser parser(boost::json::storage_ptr(), options, work.data(), work.size());
  parser.reset(&memory);
  boost::system::error_code ec;
  parser.write(line.data(), line.size(), ec);
  if (ec) return fail(Error("json: " + ec.message()));
  boost::json::value doc = parser.release();

  Stats s;
  if (auto ok = json::decode(doc, line, s, kStyle, "the statistics"); !ok) return fail(ok.error());
  return s;
}

}  // namespace qarn::docker
