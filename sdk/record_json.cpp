#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sdk/json_detail.hpp"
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
  const std::string& str(std::string& scratch) const { return r->GetStringReference(m, f, &scratch); }
  const pb::Message& msg() const { return r->GetMessage(m, f); }
};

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

void write_record(json::Writer& w, const pb::Message& m);

template <class V>
void write_value(json::Writer& w, const V& v) {
  switch (v.f->cpp_type()) {
    case Cpp::CPPTYPE_INT32: w.integer(v.i32()); break;
    case Cpp::CPPTYPE_INT64: w.integer(v.i64()); break;
    case Cpp::CPPTYPE_UINT32: w.unsigned_integer(v.u32()); break;
    case Cpp::CPPTYPE_UINT64: w.unsigned_integer(v.u64()); break;
    case Cpp::CPPTYPE_FLOAT: w.number32(v.f32()); break;
    case Cpp::CPPTYPE_DOUBLE: w.number(v.f64()); break;
    case Cpp::CPPTYPE_BOOL: w.boolean(v.b()); break;
    case Cpp::CPPTYPE_ENUM: w.integer(v.e()); break;
    case Cpp::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = v.str(scratch);
      if (v.f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        std::string encoded;
        detail::append_base64(encoded, s);
        w.string(encoded);
      } else {
        w.string(s);
      }
      break;
    }
    case Cpp::CPPTYPE_MESSAGE: write_record(w, v.msg()); break;
  }
}

// Singular fields without presence are left out at zero; -0.0 counts as zero too, although
// the reflection reports it as set.
bool left_out(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f) {
  if (!r->HasField(m, f)) return true;
  if (f->has_presence()) {
    // A set optional field is written even at zero, except bytes, which follow the plain rule.
    std::string scratch;
    return f->type() == pb::FieldDescriptor::TYPE_BYTES && r->GetStringReference(m, f, &scratch).empty();
  }
  if (f->cpp_type() == Cpp::CPPTYPE_FLOAT) return r->GetFloat(m, f) == 0;
  if (f->cpp_type() == Cpp::CPPTYPE_DOUBLE) return r->GetDouble(m, f) == 0;
  return false;
}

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
  const pb::FieldDescriptor* value = f->message_type()->map_value();
  std::vector<std::pair<std::string, const pb::Message*>> entries;
  int n = r->FieldSize(m, f);
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
    entries.emplace_back(key_text(entry, key), &entry);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.begin_object();
  for (const auto& [text, entry] : entries) {
    w.key(text);
    write_value(w, Singular{*entry, entry->GetReflection(), value});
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
  w.begin_object();
  w.key(detail::upper_camel(member->name()));
  write_value(w, Singular{m, r, member});
  w.end_object();
}

void write_record(json::Writer& w, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  w.begin_object();
  for (int i = 0, n = d->field_count(); i < n; ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // The group stands where its first member is declared.
      if (o->field(0) == f) write_oneof(w, m, r, o);
      continue;
    }
    if (f->is_map()) {
      if (r->FieldSize(m, f) == 0) continue;
      w.key(f->name());
      write_map(w, m, r, f);
    } else if (f->is_repeated()) {
      int size = r->FieldSize(m, f);
      if (size == 0) continue;
      w.key(f->name());
      w.begin_array();
      for (int e = 0; e < size; ++e) write_value(w, Element{m, r, f, e});
      w.end_array();
    } else {
      if (left_out(m, r, f)) continue;
      w.key(f->name());
      write_value(w, Singular{m, r, f});
    }
  }
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const pb::Message& record) { write_record(w, record); }

}  // namespace qarn::sdk
