#include "backend/qarnpprof/export_list.hpp"

#include "libs/json/json.hpp"

namespace qarn::qarnpprof {
namespace {

std::string kind_name(const boost::json::value& v) {
  if (v.is_bool()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

unexpected<Error> mismatch(const boost::json::value& v, std::string_view field, std::string_view type) {
  return fail("json: cannot unmarshal " + kind_name(v) + " into field \"" + std::string(field) + "\" of type " +
              std::string(type));
}

Result<SockItem> read_item(const boost::json::value& v, std::string_view field) {
  SockItem item;
  if (v.is_null()) return item;
  if (!v.is_object()) return mismatch(v, field, "SockItem");
  if (auto r = json::read(v, "SockName", item.SockName); !r) return fail(r.error());
  if (auto r = json::read(v, "SockUrl", item.SockUrl); !r) return fail(r.error());
  return item;
}

Result<std::vector<SockItem>> read_items(const boost::json::value& v, std::string_view field) {
  std::vector<SockItem> items;
  if (v.is_null()) return items;
  if (!v.is_array()) return mismatch(v, field, "array of SockItem");
  for (const auto& e : v.get_array()) {
    auto item = read_item(e, field);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

Result<PprofExport> decode_export(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(parsed.error());
  PprofExport out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return fail("json: cannot unmarshal " + kind_name(*parsed) + " into PprofExport");
  const auto& obj = parsed->get_object();

  for (auto [name, list] : {std::pair{"SysSocks", &out.SysSocks}, std::pair{"BaseOsSocks", &out.BaseOsSocks}}) {
    if (const auto* v = json::find_member(obj, name)) {
      auto items = read_items(*v, name);
      if (!items) return fail(items.error());
      *list = std::move(*items);
    }
  }
  if (const auto* v = json::find_member(obj, "AppSocks"); v && !v->is_null()) {
    if (!v->is_object()) return mismatch(*v, "AppSocks", "object of arrays of SockItem");
    for (const auto& app : v->get_object()) {
      auto items = read_items(app.value(), "AppSocks");
      if (!items) return fail(items.error());
      out.AppSocks[std::string(app.key())] = std::move(*items);
    }
  }
  return out;
}

}  // namespace qarn::qarnpprof
