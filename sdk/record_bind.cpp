/*
 * Fills a protobuf record from a JSON body through reflection. bind parses the body and hands the
 * tree to a Binder, which matches object members to fields or oneof groups, checks each value
 * against the field's type and recurses into nested records. path_ grows and shrinks with that
 * descent, so an error can name the field it arose in. The first error ends the work, and what was
 * bound before it stays in the record.
 */
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "sdk/detail/json.hpp"
#include "sdk/sdk.hpp"

namespace qarn::sdk {
namespace {

namespace pb = google::protobuf;
namespace bj = boost::json;
using Cpp = pb::FieldDescriptor::CppType;

// Where a bound value goes: a singular field, a new element of a repeated field. One interface
// so that the value rules are written once.
struct SetField {
  pb::Message& m;
  const pb::Reflection* r;
  const pb::FieldDescriptor* f;
  void i32(std::int32_t v) { r->SetInt32(&m, f, v); }
  void i64(std::int64_t v) { r->SetInt64(&m, f, v); }
  void u32(std::uint32_t v) { r->SetUInt32(&m, f, v); }
  void u64(std::uint64_t v) { r->SetUInt64(&m, f, v); }
  void f32(float v) { r->SetFloat(&m, f, v); }
  void f64(double v) { r->SetDouble(&m, f, v); }
  void b(bool v) { r->SetBool(&m, f, v); }
  // Goes by number, so a value needs no name in the enum to be passed on.
  void e(int v) { r->SetEnumValue(&m, f, v); }
  void str(std::string v) { r->SetString(&m, f, std::move(v)); }
  // Gives the nested record already there, if one is, so a JSON object is merged into it and
  // fields it doesn't name keep their values.
  pb::Message& msg() { return *r->MutableMessage(&m, f); }
};

// Has the same member names as SetField, so bind_value can take either as its sink. Each call
// appends, so a JSON element must lead to exactly one call or the positions shift.
struct AddElement {
  pb::Message& m;
  const pb::Reflection* r;
  const pb::FieldDescriptor* f;
  void i32(std::int32_t v) { r->AddInt32(&m, f, v); }
  void i64(std::int64_t v) { r->AddInt64(&m, f, v); }
  void u32(std::uint32_t v) { r->AddUInt32(&m, f, v); }
  void u64(std::uint64_t v) { r->AddUInt64(&m, f, v); }
  void f32(float v) { r->AddFloat(&m, f, v); }
  void f64(double v) { r->AddDouble(&m, f, v); }
  void b(bool v) { r->AddBool(&m, f, v); }
  void e(int v) { r->AddEnumValue(&m, f, v); }
  void str(std::string v) { r->AddString(&m, f, std::move(v)); }
  pb::Message& msg() { return *r->AddMessage(&m, f); }
};

// What a member name binds to: a field, or the record's oneof group.
struct Target {
  // At most one of the two is set; with neither, the name matched nothing.
  const pb::FieldDescriptor* field = nullptr;
  const pb::OneofDescriptor* oneof = nullptr;
  explicit operator bool() const { return field || oneof; }
};

Target find_target(const pb::Descriptor* d, std::string_view key) {
  const std::vector<detail::FieldPlan>& plan = detail::plan_of(d);
  auto search = [&](auto&& same) -> Target {
    for (const detail::FieldPlan& p : plan) {
      // A oneof's members can't be reached by name at record level; the first member's plan entry
      // stands for the whole group.
      if (p.rule == detail::Rule::kOneofOther) continue;
      if (p.rule == detail::Rule::kOneofFirst) {
        // The group goes by its name as the writer writes it; its members only inside it.
        const pb::OneofDescriptor* o = p.field->real_containing_oneof();
        if (same(detail::upper_camel(o->name()), key)) return {nullptr, o};
      } else if (same(p.name, key)) {
        return {p.field, nullptr};
      }
    }
    return {};
  };
  // The exact pass covers the whole plan before case is ignored. With fields "id" and "ID", the
  // key "ID" reaches the second, while "Id" falls to the first declared.
  if (Target t = search([](std::string_view a, std::string_view b) { return a == b; })) return t;
  return search(json::equal_ignoring_case);
}

// Follows the same precedence as find_target, but on camel-case names: for "file_path" the key
// "FilePath" matches at once and "filepath" in the second pass, while "file_path" itself matches
// nothing.
const pb::FieldDescriptor* find_member(const pb::OneofDescriptor* o, std::string_view key) {
  for (int i = 0; i < o->field_count(); ++i) {
    if (detail::upper_camel(o->field(i)->name()) == key) return o->field(i);
  }
  for (int i = 0; i < o->field_count(); ++i) {
    if (json::equal_ignoring_case(detail::upper_camel(o->field(i)->name()), key)) return o->field(i);
  }
  return nullptr;
}

std::string value_type(const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case Cpp::CPPTYPE_ENUM: return f->enum_type()->full_name();
    case Cpp::CPPTYPE_MESSAGE: return f->message_type()->full_name();
    default: return f->type_name();
  }
}

// Builds the type name shown in errors, such as "map<string, int32>". A map is tested first
// because it is also a repeated field, of generated entry records.
std::string field_type(const pb::FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + value_type(f->message_type()->map_key()) + ", " +
           value_type(f->message_type()->map_value()) + ">";
  }
  if (f->is_repeated()) return "repeated " + value_type(f);
  return value_type(f);
}

// Takes a value that fits T exactly, whichever integer form the parser chose. std::in_range
// compares across signedness, so -1 is refused for an unsigned T instead of wrapping. A number
// held as a double is refused even when whole.
template <class T>
std::optional<T> integer(const bj::value& v) {
  if (v.is_int64() && std::in_range<T>(v.get_int64())) return static_cast<T>(v.get_int64());
  if (v.is_uint64() && std::in_range<T>(v.get_uint64())) return static_cast<T>(v.get_uint64());
  return std::nullopt;
}

// Integers are accepted for floating-point fields, but beyond 2^53 they may be rounded:
// 9007199254740993 becomes 9007199254740992.
std::optional<double> number(const bj::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

class Binder {
 public:
  // source: the document bound and the body it was parsed from.
  Binder(const pb::Descriptor* top, json::Source source) : top_(top), source_(source) {}

  Result<void> bind_top(pb::Message& m) {
    const bj::value& v = *source_.root;
    // A null document counts as success and leaves the record untouched.
    if (v.is_null()) return {};
    if (!v.is_object()) return fail(json::type_error(v, "", top_->name(), source_));
    return bind_record(v.get_object(), m);
  }

 private:
  Result<void> bind_record(const bj::object& obj, pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (const bj::key_value_pair& member : obj) {
      Target t = find_target(d, member.key());
      // Unknown members are skipped without an error.
      if (!t) continue;
      path_.push_back(t.field ? Step{t.field->name(), false} : Step{t.oneof->name(), true});
      Result<void> rc = t.field ? bind_field(member.value(), m, r, t.field)
                                : bind_oneof(member.value(), m, r, t.oneof);
      // The step comes off before the result is tested, so path_ is balanced on failure too. The
      // error text was already built from the full path.
      path_.pop_back();
      if (!rc) return rc;
    }
    return {};
  }

  Result<void> bind_field(const bj::value& v, pb::Message& m, const pb::Reflection* r,
                          const pb::FieldDescriptor* f) {
    if (v.is_null()) {
      // null empties what can be empty and leaves a plain value as it is.
      if (f->is_repeated() || f->has_presence()) r->ClearField(&m, f);
      return {};
    }
    // Has to precede the repeated branch, since is_repeated also holds for a map.
    if (f->is_map()) return bind_map(v, m, r, f);
    if (f->is_repeated()) {
      if (!v.is_array()) return mismatch(v, field_type(f));
      // The list replaces the field's old elements. Clearing comes after the array test, so a
      // value of the wrong type leaves them in place.
      r->ClearField(&m, f);
      for (const bj::value& element : v.get_array()) {
        AddElement sink{m, r, f};
        if (element.is_null()) {
          // A null keeps its place in the list: [1, null, 3] binds as 1, 0, 3.
          add_zero(sink);
        } else if (Result<void> rc = bind_value(element, sink); !rc) {
          return rc;
        }
      }
      return {};
    }
    SetField sink{m, r, f};
    return bind_value(v, sink);
  }

  // Reflection shows a map as a repeated field of entry records, so each JSON member becomes one
  // added entry whose key and value are set like ordinary fields. Unlike a list, the map is not
  // cleared first.
  Result<void> bind_map(const bj::value& v, pb::Message& m, const pb::Reflection* r,
                        const pb::FieldDescriptor* f) {
    if (!v.is_object()) return mismatch(v, field_type(f));
    const pb::FieldDescriptor* key_field = f->message_type()->map_key();
    const pb::FieldDescriptor* value_field = f->message_type()->map_value();
    for (const bj::key_value_pair& member : v.get_object()) {
      pb::Message& entry = *r->AddMessage(&m, f);
      const pb::Reflection* er = entry.GetReflection();
      if (Result<void> rc = bind_key(member.key(), entry, er, key_field); !rc) return rc;
      SetField sink{entry, er, value_field};
      // A null value stores the value type's zero.
      if (!member.value().is_null()) {
        if (Result<void> rc = bind_value(member.value(), sink); !rc) return rc;
      } else if (value_field->cpp_type() == Cpp::CPPTYPE_MESSAGE) {
        // An unset scalar in the entry already reads as zero; a record value has to be touched to
        // exist, and then is empty.
        sink.msg();
      }
    }
    return {};
  }

  // JSON object keys are strings, so integer keys are parsed from text, and the whole text must be
  // used: "12" passes, while "12x", " 12", "+12" and numbers out of range fail. Key types without
  // a case here, such as bool, are refused.
  Result<void> bind_key(std::string_view text, pb::Message& entry, const pb::Reflection* r,
                        const pb::FieldDescriptor* key) {
    auto parse = [&]<class T>(T& out) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc() && end == text.data() + text.size() && !text.empty();
    };
    bool ok = true;
    switch (key->cpp_type()) {
      case Cpp::CPPTYPE_STRING: r->SetString(&entry, key, std::string(text)); break;
      case Cpp::CPPTYPE_INT32: { std::int32_t n; if ((ok = parse(n))) r->SetInt32(&entry, key, n); break; }
      case Cpp::CPPTYPE_INT64: { std::int64_t n; if ((ok = parse(n))) r->SetInt64(&entry, key, n); break; }
      case Cpp::CPPTYPE_UINT32: { std::uint32_t n; if ((ok = parse(n))) r->SetUInt32(&entry, key, n); break; }
      case Cpp::CPPTYPE_UINT64: { std::uint64_t n; if ((ok = parse(n))) r->SetUInt64(&entry, key, n); break; }
      default: ok = false;
    }
    if (!ok) {
      return fail(json::mismatch_error("key \"" + std::string(text) + "\"", "field " + where(), value_type(key)));
    }
    return {};
  }

  // The group takes null (no member) or an object naming one member as the writer writes it.
  Result<void> bind_oneof(const bj::value& v, pb::Message& m, const pb::Reflection* r,
                          const pb::OneofDescriptor* o) {
    if (v.is_null()) {
      r->ClearOneof(&m, o);
      return {};
    }
    if (!v.is_object()) return mismatch(v, "oneof " + o->name());
    // Members are bound in turn, and setting one clears the one set before, so of two non-null
    // members the last stays. An empty object leaves the group as it was.
    for (const bj::key_value_pair& member : v.get_object()) {
      const pb::FieldDescriptor* f = find_member(o, member.key());
      if (!f) continue;
      path_.push_back({f->name(), true});
      Result<void> rc = bind_field(member.value(), m, r, f);
      path_.pop_back();
      if (!rc) return rc;
    }
    return {};
  }

  // Checks one value and passes it to the sink after it has fitted, so a mismatch sets or appends
  // nothing. Callers deal with null beforehand; here it would count as a mismatch.
  template <class Sink>
  Result<void> bind_value(const bj::value& v, Sink& sink) {
    const pb::FieldDescriptor* f = sink.f;
    switch (f->cpp_type()) {
      case Cpp::CPPTYPE_INT32: return bind_integer<std::int32_t>(v, f, [&](auto n) { sink.i32(n); });
      case Cpp::CPPTYPE_INT64: return bind_integer<std::int64_t>(v, f, [&](auto n) { sink.i64(n); });
      case Cpp::CPPTYPE_UINT32: return bind_integer<std::uint32_t>(v, f, [&](auto n) { sink.u32(n); });
      case Cpp::CPPTYPE_UINT64: return bind_integer<std::uint64_t>(v, f, [&](auto n) { sink.u64(n); });
      // Enums are bound by number; a name given as a string is a mismatch.
      case Cpp::CPPTYPE_ENUM: return bind_integer<std::int32_t>(v, f, [&](auto n) { sink.e(n); });
      case Cpp::CPPTYPE_FLOAT: {
        std::optional<double> d = number(v);
        // The finite test is made on the narrowed value: 1e39 is finite as a double but beyond the
        // float range of about 3.4e38, so it is refused.
        float x = d ? static_cast<float>(*d) : 0;
        if (!d || !std::isfinite(x)) return mismatch(v, value_type(f));
        sink.f32(x);
        return {};
      }
      case Cpp::CPPTYPE_DOUBLE: {
        // A number beyond the range (1e400) parses as infinite; it does not fit, as for float.
        std::optional<double> d = number(v);
        if (!d || !std::isfinite(*d)) return mismatch(v, value_type(f));
        sink.f64(*d);
        return {};
      }
      case Cpp::CPPTYPE_BOOL:
        if (!v.is_bool()) return mismatch(v, value_type(f));
        sink.b(v.get_bool());
        return {};
      case Cpp::CPPTYPE_STRING: {
        if (!v.is_string()) return mismatch(v, value_type(f));
        std::string_view text = v.get_string();
        if (f->type() != pb::FieldDescriptor::TYPE_BYTES) {
          sink.str(json::valid_utf8(text));  // text fields must hold valid UTF-8 on the wire
          return {};
        }
        std::size_t bad_at = 0;
        std::optional<std::string> bytes = detail::decode_base64(text, bad_at);
        // The position counts bytes of the string after its JSON escapes are resolved, not bytes
        // of the body.
        if (!bytes) return fail("illegal base64 data at input byte " + std::to_string(bad_at));
        sink.str(std::move(*bytes));
        return {};
      }
      case Cpp::CPPTYPE_MESSAGE:
        if (!v.is_object()) return mismatch(v, value_type(f));
        // msg() creates or appends the nested record before its members are bound, so even {}
        // leaves a record that is present.
        return bind_record(v.get_object(), sink.msg());
    }
    return {};
  }

  template <class T, class Set>
  Result<void> bind_integer(const bj::value& v, const pb::FieldDescriptor* f, Set&& set) {
    // T sets the accepted range: 3000000000 fits uint32 but is a mismatch for int32.
    std::optional<T> n = integer<T>(v);
    if (!n) return mismatch(v, value_type(f));
    set(*n);
    return {};
  }

  // A null list element: the element type's zero.
  template <class Sink>
  void add_zero(Sink& sink) {
    switch (sink.f->cpp_type()) {
      case Cpp::CPPTYPE_INT32: sink.i32(0); break;
      case Cpp::CPPTYPE_INT64: sink.i64(0); break;
      case Cpp::CPPTYPE_UINT32: sink.u32(0); break;
      case Cpp::CPPTYPE_UINT64: sink.u64(0); break;
      case Cpp::CPPTYPE_FLOAT: sink.f32(0); break;
      case Cpp::CPPTYPE_DOUBLE: sink.f64(0); break;
      case Cpp::CPPTYPE_BOOL: sink.b(false); break;
      case Cpp::CPPTYPE_ENUM: sink.e(0); break;
      case Cpp::CPPTYPE_STRING: sink.str({}); break;
      case Cpp::CPPTYPE_MESSAGE: sink.msg(); break;
    }
  }

  // Has to be called while path_ still holds the steps to the value, as where() reads them.
  unexpected<Error> mismatch(const bj::value& v, const std::string& type) const {
    return fail(json::mismatch_error(json::describe(v, source_), "field " + where(), type));
  }

  // Joins the top record's name and the steps with dots: for a record Job, group "target" and
  // member "file_path" give "Job.Target.FilePath". List positions and map keys are not part of the
  // path.
  std::string where() const {
    std::string out = top_->name();
    for (const Step& step : path_) {
      out += '.';
      out += step.camel ? detail::upper_camel(step.name) : std::string(step.name);
    }
    return out;
  }

  // A member name on the way from the top record down to the value bound; oneof groups and
  // their members are named in upper camel case, as in the JSON.
  struct Step {
    // A view of the descriptor's own name, so pushing a step copies no text.
    std::string_view name;
    bool camel;
  };

  const pb::Descriptor* top_;
  // Refers to the body and the parsed tree without owning them, so both must outlive the Binder.
  json::Source source_;
  std::vector<Step> path_;
};

}  // namespace

Result<void> bind(std::string_view body, pb::Message& record) {
  Result<bj::value> parsed = json::parse(body);
  if (!parsed) return fail(parsed.error());
  // The record is not cleared first, so fields the body doesn't name keep their values. parsed
  // stays alive in this scope for the whole binding, as the Binder holds a pointer into it.
  return Binder(record.GetDescriptor(), {body, &*parsed}).bind_top(record);
}

}  // namespace qarn::sdk
