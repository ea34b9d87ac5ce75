#include "backend/libs/lsblk/lsblk.hpp"

#include <boost/json/value.hpp>


#include "libs/exec/exec.hpp"
#include "libs/json/json.hpp"

namespace qarn::lsblk {
namespace {

namespace bj = boost::json;

// Every field once, with its JSON key and its name: decoding and log lines both walk this list.
template <class Device, class F>
void for_each_field(Device& d, F&& f) {
  f("alignment", "Alignment", d.Alignment);
  f("dax", "Dax", d.Dax);
  f("fsroots", "Fsroots", d.Fsroots);
  f("fssize", "Fssize", d.Fssize);
  f("fstype", "Fstype", d.Fstype);
  f("fsused", "Fsused", d.Fsused);
  f("fsuse%", "FsusePercent", d.FsusePercent);
  f("fsver", "Fsver", d.Fsver);
  f("group", "Group", d.Group);
  f("hctl", "Hctl", d.Hctl);
  f("hotplug", "Hotplug", d.Hotplug);
  f("kname", "Kname", d.Kname);
  f("label", "Label", d.Label);
  f("maj:min", "MajMin", d.MajMin);
  f("mode", "Mode", d.Mode);
  f("model", "Model", d.Model);
  f("name", "Name", d.Name);
  f("owner", "Owner", d.Owner);
  f("partflags", "Partflags", d.Partflags);
  f("partlabel", "Partlabel", d.Partlabel);
  f("parttype", "Parttype", d.Parttype);
  f("children", "Children", d.Children);
  f("parttypename", "Parttypename", d.Parttypename);
  f("partuuid", "Partuuid", d.Partuuid);
  f("path", "Path", d.Path);
  f("pkname", "Pkname", d.Pkname);
  f("pttype", "Pttype", d.Pttype);
  f("ptuuid", "Ptuuid", d.Ptuuid);
  f("ra", "Ra", d.Ra);
  f("rand", "Rand", d.Rand);
  f("rev", "Rev", d.Rev);
  f("rm", "Rm", d.Rm);
  f("ro", "Ro", d.Ro);
  f("rota", "Rota", d.Rota);
  f("sched", "Sched", d.Sched);
  f("serial", "Serial", d.Serial);
  f("size", "Size", d.Size);
  f("start", "Start", d.Start);
  f("state", "State", d.State);
  f("subsystems", "Subsystems", d.Subsystems);
  f("mountpoint", "Mountpoint", d.Mountpoint);
  f("mountpoints", "Mountpoints", d.Mountpoints);
  f("tran", "Tran", d.Tran);
  f("type", "Type", d.Type);
  f("uuid", "Uuid", d.Uuid);
  f("vendor", "Vendor", d.Vendor);
  f("wwn", "Wwn", d.Wwn);
  f("zoned", "Zoned", d.Zoned);
}

using json::read_value;

Result<void> read_value(const bj::value& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return fail(json::type_error(v, key, "string"));
  out = std::string(v.get_string());
  return {};
}

Result<void> read_value(const bj::value& v, std::string_view key, BlockDevice& out);

template <class T>
Result<void> read_value(const bj::value& v, std::string_view key, std::vector<T>& out) {
  return json::read_array(v, key, out, [&](const bj::value& e, T& o) { return read_value(e, key, o); });
}

Result<void> read_value(const bj::value& v, std::string_view key, BlockDevice& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(json::type_error(v, key, "BlockDevice"));
  const auto& obj = v.get_object();
  Result<void> result;
  for_each_field(out, [&](std::string_view field_key, std::string_view, auto& field) {
    if (!result) return;
    if (const bj::value* m = json::find_member(obj, field_key)) result = read_value(*m, field_key, field);
  });
  return result;
}

void append_plain(std::string& out, std::int64_t v, bool) { out += std::to_string(v); }
void append_plain(std::string& out, bool v, bool) { out += v ? "true" : "false"; }
void append_plain(std::string& out, const std::string& v, bool) { out += v; }
void append_plain(std::string& out, const std::optional<std::string>& v, bool) { out += v ? *v : "<nil>"; }
void append_plain(std::string& out, const BlockDevice& v, bool with_names) { out += plain(v, with_names); }
template <class T>
void append_plain(std::string& out, const std::vector<T>& v, bool with_names) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    append_plain(out, v[i], with_names);
  }
  out += ']';
}

}  // namespace

Result<std::vector<BlockDevice>> parseBlockDevices(std::string_view json) {
  auto parsed = json::parse_document(json);
  if (!parsed) return fail("json: " + parsed.error().message());
  const bj::value& doc = *parsed;
  if (!doc.is_object()) {
    if (doc.is_null()) return std::vector<BlockDevice>{};
    return fail(json::type_error(doc, "", "object"));
  }
  std::vector<BlockDevice> devices;
  if (const bj::value* list = json::find_member(doc.get_object(), "blockdevices")) {
    if (auto r = read_value(*list, "blockdevices", devices); !r) return fail(r.error());
  }
  return devices;
}

Result<std::vector<BlockDevice>> Lslbk(const std::vector<std::string>& args) {
  exec::Command command{.argv = {"lsblk", "--json", "--bytes", "--output-all"}};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto done = exec::run(command);
  if (!done.status) return fail(done.status.error());
  return parseBlockDevices(done.output);
}

std::string plain(const BlockDevice& device, bool with_names) {
  std::string out = "{";
  bool first = true;
  for_each_field(device, [&](std::string_view, std::string_view name, const auto& field) {
    if (!first) out += ' ';
    first = false;
    if (with_names) {
      out += name;
      out += ':';
    }
    append_plain(out, field, with_names);
  });
  return out + "}";
}

}  // namespace qarn::lsblk
