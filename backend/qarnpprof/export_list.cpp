#include "backend/qarnpprof/detail/export_list.hpp"

#include "libs/json/record.hpp"

namespace qarn::qarnpprof::detail {
namespace {

// Records and lists named by their element types ("array of SockItem"); a number where a record
// or list belongs is named by its kind alone.
constexpr json::ReadStyle kStyle{
    .record_names = true, .element_names = true, .number_text_for_containers = false};

}  // namespace

Result<PprofExport> decode_export(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(parsed.error());
  PprofExport out;
  if (!parsed->is_object() && !parsed->is_null())
    return fail(json::mismatch_error(json::kind_name(*parsed), "PprofExport", ""));
  if (auto r = json::decode(*parsed, body, out, kStyle); !r) return fail(r.error());
  return out;
}

}  // namespace qarn::qarnpprof::detail
