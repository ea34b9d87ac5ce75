/*
 * Turns a protobuf message into JSON by reflection, guided by a list of field plans for its type,
 * each giving a field's name, kind and rule. write_json enters write_record, which follows the
 * plans in order and passes single values, list elements, map values and oneof members to
 * write_value; nested records lead back to write_record. Text goes straight to the caller's
 * json::Writer, so whether a field is left out must be settled before its key is written.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sdk/detail/json.hpp"
#include "sdk/sdk.hpp"

namespace qarn::sdk {
namespace {

namespace pb = google::protobuf;
using Cpp = pb::FieldDescriptor::CppType;

// The value of a singular field, or of one element of a repeated field, behind one interface so
// that the value rules are written once.
struct Singular {
  const pb::Message& m;
  const pb::Reflection* r;
  const pb::FieldDescriptor* f;
  std::int32_t i32() const { return r->GetInt32(m, f); }
  std::int64_t i64() const { return r->GetInt64(m, f); }
  std::uint32_t u32() const { return r->GetUInt32(m, f); }
  std::uint64_t u64() const { return r->GetUInt64(m, f); }
  float f32() const { return r->GetFloat(m, f); }
  double f64() const { return r->GetDouble(m, f); }
  bool b() const { return r->GetBool(m, f); }
  int e() const { return r->GetEnumValue(m, f); }
  // The result may refer to the message's own string or to scratch, so scratch must live as long
  // as the result is used.
  const std::string& str(std::string& scratch) const { return r->GetStringReference(m, f, &scratch); }
  const pb::Message& msg() const { return r->GetMessage(m, f); }
};

// Has the same accessor names as Singular because write_value is a template that calls either. It
// holds references and raw pointers, so it must not outlive the message; i must be below the
// field's size.
struct Element {
  const pb::Message& m;
  const pb::Reflection* r;
  const pb::FieldDescriptor* f;
  int i;
  std::int32_t i32() const { return r->GetRepeatedInt32(m, f, i); }
  std::int64_t i64() const { return r->GetRepeatedInt64(m, f, i); }
  std::uint32_t u32() const { return r->GetRepeatedUInt32(m, f, i); }
  std::uint64_t u64() const { return r->GetRepeatedUInt64(m, f, i); }
  float f32() const { return r->GetRepeatedFloat(m, f, i); }
  double f64() const { return r->GetRepeatedDouble(m, f, i); }
  bool b() const { return r->GetRepeatedBool(m, f, i); }
  int e() const { return r->GetRepeatedEnumValue(m, f, i); }
  const std::string& str(std::string& scratch) const {
    return r->GetRepeatedStringReference(m, f, i, &scratch);
  }
  const pb::Message& msg() const { return r->GetRepeatedMessage(m, f, i); }
};

// Declared ahead because write_value and write_record call each other for nested records.
void write_record(json::Writer& w, const pb::Message& m);

// Writes one value. With omit_zero (the plain rule) a zero value is left out and any other value
// is preceded by the field's key; else the caller has written the key, or there is none.
template <class V>
void write_value(json::Writer& w, const detail::FieldPlan& p, const V& v, bool omit_zero) {
  // The return inside leaves this lambda, not write_value. With omit_zero, 0 writes neither key
  // nor value, while 7 writes the key and then 7. NaN equals nothing, so it passes the zero test
  // and reaches the writer.
  auto put = [&](auto value, auto&& write) {
    if (omit_zero) {
      if (value == decltype(value){}) return;  // -0.0 included
      w.key(p.name);
    }
    write(value);
  };
  auto integer = [&](std::int64_t x) { w.integer(x); };
  // Kept apart from the signed path because values above 2^63-1 do not fit std::int64_t:
  // 18446744073709551615 would turn into -1.
  auto unsigned_integer = [&](std::uint64_t x) { w.unsigned_integer(x); };
  switch (p.kind) {
    case detail::Kind::kI32: put(v.i32(), integer); break;
    case detail::Kind::kI64: put(v.i64(), integer); break;
    case detail::Kind::kU32: put(v.u32(), unsigned_integer); break;
    case detail::Kind::kU64: put(v.u64(), unsigned_integer); break;
    case detail::Kind::kEnumeration: put(v.e(), integer); break;
    // Stays a float up to the writer: widened to double, 0.1f is 0.10000000149011612 and no longer
    // the short 0.1.
    case detail::Kind::kF32: put(v.f32(), [&](float x) { w.number32(x); }); break;
    case detail::Kind::kF64: put(v.f64(), [&](double x) { w.number(x); }); break;
    case detail::Kind::kBoolean: put(v.b(), [&](bool x) { w.boolean(x); }); break;
    case detail::Kind::kText:
    case detail::Kind::kBytes: {
      // Declared before s and kept until the text is written, since s may refer to it.
      std::string scratch;
      const std::string& s = v.str(scratch);
      if (omit_zero) {
        if (s.empty()) return;
        w.key(p.name);
      }
      if (p.kind == detail::Kind::kText) {
        w.string(s);
      } else {
        // Bytes need not be valid UTF-8, so they travel as Base64: 00 ff 10 7f becomes AP8Qfw==.
        std::string encoded;
        detail::append_base64(encoded, s);
        w.string(encoded);
      }
      break;
    }
    // omit_zero has no effect here and no key is written, so the caller must have written a record
    // field's key already.
    case detail::Kind::kRecord: write_record(w, v.msg()); break;
  }
}

// JSON object keys are strings, so numbers and bools are spelled out: -1 gives "-1". The default
// branch is for string keys, the one other key type protobuf allows.
std::string key_text(const pb::Message& entry, const pb::FieldDescriptor* key) {
  const pb::Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case Cpp::CPPTYPE_INT32: return std::to_string(r->GetInt32(entry, key));
    case Cpp::CPPTYPE_INT64: return std::to_string(r->GetInt64(entry, key));
    case Cpp::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(entry, key));
    case Cpp::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(entry, key));
    case Cpp::CPPTYPE_BOOL: return r->GetBool(entry, key) ? "true" : "false";
    default: return r->GetString(entry, key);
  }
}

void write_map(json::Writer& w, const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f) {
  const pb::FieldDescriptor* key = f->message_type()->map_key();
  // A map entry declares its key first and its value second, hence index 1.
  const detail::FieldPlan& value = detail::plan_of(f->message_type())[1];
  std::vector<std::pair<std::string, const pb::Message*>> entries;
  int n = r->FieldSize(m, f);
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
    entries.emplace_back(key_text(entry, key), &entry);
  }
  // Protobuf promises no map order, so sorting makes the output repeatable. Text is compared, not
  // numbers: -1, 10, 9.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.begin_object();
  for (const auto& [text, entry] : entries) {
    w.key(text);
    // The key is already out, so a zero value must be written too.
    write_value(w, value, Singular{*entry, entry->GetReflection(), value.field}, false);
  }
  w.end_object();
}

// Always present: null without a member, else an object holding the member even at zero.
void write_oneof(json::Writer& w, const pb::Message& m, const pb::Reflection* r, const pb::OneofDescriptor* o) {
  w.key(detail::upper_camel(o->name()));
  const pb::FieldDescriptor* member = r->GetOneofFieldDescriptor(m, o);
  if (!member) {
    w.null();
    return;
  }
  const std::vector<detail::FieldPlan>& plan = detail::plan_of(m.GetDescriptor());
  // Indexing by the field's position in its message relies on the plan holding one entry per field
  // in declaration order.
  const detail::FieldPlan& p = plan[member->index()];
  w.begin_object();
  w.key(detail::upper_camel(member->name()));
  write_value(w, p, Singular{m, r, member}, false);
  w.end_object();
}

void write_record(json::Writer& w, const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  w.begin_object();
  for (const detail::FieldPlan& p : detail::plan_of(m.GetDescriptor())) {
    const pb::FieldDescriptor* f = p.field;
    switch (p.rule) {
      case detail::Rule::kPlain:
        write_value(w, p, Singular{m, r, f}, true);
        break;
      case detail::Rule::kPresence: {
        if (!r->HasField(m, f)) break;
        // The two optional bytes fields follow the plain rule.
        if (p.kind == detail::Kind::kBytes) {
          write_value(w, p, Singular{m, r, f}, true);
          break;
        }
        w.key(p.name);
        write_value(w, p, Singular{m, r, f}, false);
        break;
      }
      case detail::Rule::kRepeated: {
        int size = r->FieldSize(m, f);
        // Tested before the key, which could not be taken back. Elements that are zero are still
        // written, so that the others keep their positions: [0,-2].
        if (size == 0) break;
        w.key(p.name);
        w.begin_array();
        for (int i = 0; i < size; ++i) write_value(w, p, Element{m, r, f, i}, false);
        w.end_array();
        break;
      }
      case detail::Rule::kMap:
        if (r->FieldSize(m, f) == 0) break;
        w.key(p.name);
        write_map(w, m, r, f);
        break;
      case detail::Rule::kOneofFirst:
        // The whole group is written at the place of its first member, whichever member is set;
        // the remaining members are skipped below. The "real" accessor disregards the synthetic
        // oneof that protobuf makes for a proto3 optional field.
        write_oneof(w, m, r, f->real_containing_oneof());
        break;
      case detail::Rule::kOneofOther:
        break;
    }
  }
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const pb::Message& record) { write_record(w, record); }

}  // namespace qarn::sdk
