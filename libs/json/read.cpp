/*
 * Words the errors for a JSON value that does not fit its target, and finds object members by
 * name. Each message joins what was found, where it was headed and, if given, the target type. The
 * free functions name the place by a key, while Reader derives it from a chain of Place links
 * running from the innermost outwards.
 */
#include "libs/json/detail/number_text.hpp"
#include "libs/json/json.hpp"
#include "libs/json/record.hpp"

namespace qarn::json {

std::string_view kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error mismatch_error(std::string_view found, std::string_view into, std::string_view type) {
  std::string m = "json: cannot unmarshal ";
  m.append(found).append(" into ").append(into);
  if (!type.empty()) m.append(" of type ").append(type);
  return Error(std::move(m));
}

std::string describe(const boost::json::value& v, const Source& source) {
  std::string what(kind_name(v));
  if (!v.is_number()) return what;
  // Quoting the number as written means parsing the source text again. Without a match there, the
  // text is formatted from the parsed value instead.
  if (auto text = detail::written_number(source, v)) return what + " " + *text;
  Writer w;
  if (v.is_double()) w.number(v.get_double());
  else if (v.is_int64()) w.integer(v.get_int64());
  else w.unsigned_integer(v.get_uint64());
  return what + " " + w.buffer();
}

Error type_error(const boost::json::value& found, std::string_view key, std::string_view type, const Source& source) {
  return mismatch_error(describe(found, source), key.empty() ? "value" : "field \"" + std::string(key) + "\"", type);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, so other bytes, such as those of accented UTF-8 letters, must
    // match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An exact match wins over an earlier one that differs in case: in {"ID":1,"id":2}, "id" finds 2
// but "Id" finds 1, the first in order. The pointer leads into obj and lasts only while that
// member stays put.
const boost::json::value* find_member(const boost::json::object& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (equal_ignoring_case(kv.key(), name)) return &kv.value();
  return nullptr;
}

// ---- declared records ----

Error Reader::mismatch(const boost::json::value& found, std::string_view type, Target target) {
  bool text = found.is_number() &&
              (target == Target::kNumber ||
               (target == Target::kScalar ? style_.number_text_for_scalars : style_.number_text_for_containers));
  return mismatch_error(text ? describe(found, source_) : std::string(kind_name(found)), place_text(), type);
}

Error Reader::mismatch(std::string_view found, std::string_view type) const {
  return mismatch_error(found, place_text(), type);
}

std::string Reader::place_text() const {
  if (!place_) return std::string(into_);
  if (!style_.dotted_paths) {
    std::string_view key = place_->key;
    // With no dot, rfind gives npos and adding 1 wraps to 0, keeping the whole key; "a.b" gives
    // "b".
    return "field \"" + std::string(key.substr(key.rfind('.') + 1)) + "\"";
  }
  std::string path;
  // Parents go in front, each with a dot after it: c, then b.c, then a.b.c.
  for (const Place* p = place_; p; p = p->parent) path.insert(0, p == place_ ? std::string(p->key) : std::string(p->key) + ".");
  return "field " + path;
}

}  // namespace qarn::json
