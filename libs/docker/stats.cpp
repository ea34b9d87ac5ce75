// Decoding of one statistics document: only the fields the lab reads, each checked for its type.
#include <array>
#include <cstdint>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "libs/docker/docker.hpp"
#include "libs/docker/json_errors.hpp"
#include "libs/json/json.hpp"

namespace qarn::docker {
namespace {

using boost::json::object;
using boost::json::value;

class Decoder {
 public:
  // The first failure wins; later reads of a failed decoder do nothing.
  std::optional<Error> error;
  bool named_number = false;  // the failure names a number

  // A member that is an object; null when missing or null.
  const object* child(const object* parent, std::string_view key, std::string_view path) {
    const value* v = member(parent, key);
    if (!v) return nullptr;
    if (v->is_object()) return &v->as_object();
    mismatch(*v, path, "object");
    return nullptr;
  }

  void u64(const object* parent, std::string_view key, std::string_view path, std::uint64_t& out) {
    if (const value* v = member(parent, key)) number(*v, path, std::numeric_limits<std::uint64_t>::max(), "uint64", out);
  }

  void u32(const object* parent, std::string_view key, std::string_view path, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (const value* v = member(parent, key)) {
      number(*v, path, std::numeric_limits<std::uint32_t>::max(), "uint32", wide);
      out = static_cast<std::uint32_t>(wide);
    }
  }

  void number(const value& v, std::string_view path, std::uint64_t max, const char* type, std::uint64_t& out) {
    if (v.is_uint64()) {
      out = v.get_uint64();
    } else if (v.is_int64() && v.get_int64() >= 0) {
      out = static_cast<std::uint64_t>(v.get_int64());
    } else if (v.is_number()) {
      return misfit(v, path, type);
    } else {
      return mismatch(v, path, type);
    }
    if (out > max) misfit(v, path, type);
  }

  // A number that does not fit the field, named by its text.
  void misfit(const value& v, std::string_view path, std::string_view type) {
    if (error) return;
    named_number = true;
    set(json_unmarshal_error(json::describe(v), fmt::format("field {}", path), type));
  }

  void mismatch(const value& v, std::string_view path, std::string_view type) {
    set(json_type_error(v, fmt::format("field {}", path), type));
  }

  const value* member(const object* parent, std::string_view key) {
    if (error || !parent) return nullptr;
    const value* v = json::find_member(*parent, key);
    return v && !v->is_null() ? v : nullptr;
  }

 private:
  void set(Error e) {
    if (!error) error = std::move(e);
  }
};

void read_cpu(Decoder& d, const object* root, std::string_view key, CPUStats& out) {
  const bool pre = key == "precpu_stats";
  const object* cpu = d.child(root, key, key);
  const object* usage = d.child(cpu, "cpu_usage", pre ? "precpu_stats.cpu_usage" : "cpu_stats.cpu_usage");
  d.u64(usage, "total_usage", pre ? "precpu_stats.cpu_usage.total_usage" : "cpu_stats.cpu_usage.total_usage",
        out.TotalUsage);
  d.u64(cpu, "system_cpu_usage", pre ? "precpu_stats.system_cpu_usage" : "cpu_stats.system_cpu_usage",
        out.SystemUsage);
  d.u32(cpu, "online_cpus", pre ? "precpu_stats.online_cpus" : "cpu_stats.online_cpus", out.OnlineCPUs);
}

// named_number: the failure names a number found.
Result<Stats> decode(const value& doc, bool& named_number) {
  Stats s;
  if (doc.is_null()) return s;
  if (!doc.is_object()) return fail(json_type_error(doc, "the statistics", "object"));
  Decoder d;
  const object* root = &doc.as_object();

  read_cpu(d, root, "cpu_stats", s.CpuStats);
  read_cpu(d, root, "precpu_stats", s.PreCpuStats);

  const object* memory_stats = d.child(root, "memory_stats", "memory_stats");
  d.u64(memory_stats, "usage", "memory_stats.usage", s.MemoryUsage);
  d.u64(memory_stats, "limit", "memory_stats.limit", s.MemoryLimit);

  if (const object* networks = d.child(root, "networks", "networks")) {
    s.Networks.reserve(networks->size());
    for (const auto& [name, v] : *networks) {
      NetworkStats n;
      if (!v.is_null()) {
        if (!v.is_object()) {
          d.mismatch(v, "networks", "object");
          break;
        }
        d.u64(&v.as_object(), "rx_bytes", "networks.rx_bytes", n.RxBytes);
        d.u64(&v.as_object(), "tx_bytes", "networks.tx_bytes", n.TxBytes);
      }
      s.Networks.push_back(n);
    }
  }

  const object* blkio = d.child(root, "blkio_stats", "blkio_stats");
  if (const value* list = d.member(blkio, "io_service_bytes_recursive")) {
    if (!list->is_array()) {
      d.mismatch(*list, "blkio_stats.io_service_bytes_recursive", "array");
    } else {
      s.IoServiceBytesRecursive.reserve(list->as_array().size());
      for (const value& e : list->as_array()) {
        BlkioEntry entry;
        if (!e.is_null()) {
          if (!e.is_object()) {
            d.mismatch(e, "blkio_stats.io_service_bytes_recursive", "object");
            break;
          }
          if (const value* op = d.member(&e.as_object(), "op")) {
            if (op->is_string()) entry.Op = std::string(op->as_string());
            else d.mismatch(*op, "blkio_stats.io_service_bytes_recursive.op", "string");
          }
          d.u64(&e.as_object(), "value", "blkio_stats.io_service_bytes_recursive.value", entry.Value);
        }
        s.IoServiceBytesRecursive.push_back(std::move(entry));
      }
    }
  }

  const object* pids = d.child(root, "pids_stats", "pids_stats");
  d.u64(pids, "current", "pids_stats.current", s.PidsCurrent);

  named_number = d.named_number;
  if (d.error) return fail(*d.error);
  return s;
}

}  // namespace

Result<Stats> DecodeStats(std::string_view line) {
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
  value doc = parser.release();

  bool named_number = false;
  auto s = decode(doc, named_number);
  if (s || !named_number) return s;
  // Only a reading that keeps the numbers' texts names a number as the line wrote it; it costs
  // more, so it waits for a failure that needs it.
  auto exact = json::parse_document(line, options);
  if (!exact) return s;
  return decode(*exact, named_number);
}

}  // namespace qarn::docker
