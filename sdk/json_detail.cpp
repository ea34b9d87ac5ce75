#include "sdk/json_detail.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qarn::sdk::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> kValues = [] {
  std::array<signed char, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return v;
}();

Kind kind_of(const google::protobuf::FieldDescriptor* f) {
  using F = google::protobuf::FieldDescriptor;
  switch (f->cpp_type()) {
    case F::CPPTYPE_INT32: return Kind::i32;
    case F::CPPTYPE_INT64: return Kind::i64;
    case F::CPPTYPE_UINT32: return Kind::u32;
    case F::CPPTYPE_UINT64: return Kind::u64;
    case F::CPPTYPE_FLOAT: return Kind::f32;
    case F::CPPTYPE_DOUBLE: return Kind::f64;
    case F::CPPTYPE_BOOL: return Kind::boolean;
    case F::CPPTYPE_ENUM: return Kind::enumeration;
    case F::CPPTYPE_STRING: return f->type() == F::TYPE_BYTES ? Kind::bytes : Kind::text;
    case F::CPPTYPE_MESSAGE: return Kind::record;
  }
  return Kind::record;
}

Rule rule_of(const google::protobuf::FieldDescriptor* f) {
  if (const google::protobuf::OneofDescriptor* o = f->real_containing_oneof()) {
    return o->field(0) == f ? Rule::oneof_first : Rule::oneof_other;
  }
  if (f->is_map()) return Rule::map;
  if (f->is_repeated()) return Rule::repeated;
  return f->has_presence() ? Rule::presence : Rule::plain;
}

std::vector<FieldPlan> make_plan(const google::protobuf::Descriptor* d) {
  std::vector<FieldPlan> plan;
  plan.reserve(d->field_count());
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    plan.push_back({f, f->name(), kind_of(f), rule_of(f)});
  }
  return plan;
}

}  // namespace

const std::vector<FieldPlan>& plan_of(const google::protobuf::Descriptor* record) {
  // Descriptors live for the whole run, so plans keyed by them do too.
  static std::shared_mutex lock;
  static std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<std::vector<FieldPlan>>> plans;
  {
    std::shared_lock read(lock);
    if (auto it = plans.find(record); it != plans.end()) return *it->second;
  }
  auto plan = std::make_unique<std::vector<FieldPlan>>(make_plan(record));
  std::unique_lock write(lock);
  auto [it, added] = plans.try_emplace(record, std::move(plan));
  return *it->second;
}

void append_base64(std::string& out, std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
}

std::optional<std::string> decode_base64(std::string_view text, std::size_t& bad_at) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen; only more '=' (and line ends) may follow
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a group of two or three sextets and nothing else.
      if (have + padding < 2 || have + padding >= 4) break;
      ++padding;
      continue;
    }
    int v = kValues[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) break;
    acc = acc << 6 | static_cast<unsigned>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (i < text.size()) {
    bad_at = i;
    return std::nullopt;
  }
  if (have == 0 && padding == 0) return out;
  if (have + padding != 4 || have < 2) {
    bad_at = text.size();
    return std::nullopt;
  }
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 (overlong forms, surrogates and
// code points above U+10FFFF are not valid).
std::size_t utf8_sequence(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto tail = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return tail(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    bool second = c == 0xe0 ? tail(1, 0xa0) : c == 0xed ? tail(1, 0x80, 0x9f) : tail(1);
    return second && tail(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    bool second = c == 0xf0 ? tail(1, 0x90) : c == 0xf4 ? tail(1, 0x80, 0x8f) : tail(1);
    return second && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(text.begin(), text.end(), is_ascii)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string upper_camel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace qarn::sdk::detail
