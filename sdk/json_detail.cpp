/*
 * Works out how protobuf fields are to be treated in JSON, keeps the answer per record type, and
 * converts Base64 text and oneof names. plan_of asks a process-wide PlanBook, which answers from a
 * published table or else takes a mutex, plans the record's whole file and publishes a larger
 * table. Plans are kept once made, so a returned reference stays good. The text functions hold no
 * state.
 */
#include "sdk/detail/json.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qarn::sdk::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The alphabet turned round: 'A' gives 0, '/' gives 63, and -1 marks a byte outside it. '=' and
// line ends are -1 too, so decode_base64 has to test for them before it looks here.
constexpr std::array<signed char, 256> kValues = [] {
  std::array<signed char, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return v;
}();

Kind kind_of(const google::protobuf::FieldDescriptor* f) {
  using F = google::protobuf::FieldDescriptor;
  switch (f->cpp_type()) {
    case F::CPPTYPE_INT32: return Kind::kI32;
    case F::CPPTYPE_INT64: return Kind::kI64;
    case F::CPPTYPE_UINT32: return Kind::kU32;
    case F::CPPTYPE_UINT64: return Kind::kU64;
    case F::CPPTYPE_FLOAT: return Kind::kF32;
    case F::CPPTYPE_DOUBLE: return Kind::kF64;
    case F::CPPTYPE_BOOL: return Kind::kBoolean;
    case F::CPPTYPE_ENUM: return Kind::kEnumeration;
    // Text and bytes share one C++ type; the declared type tells them apart.
    case F::CPPTYPE_STRING: return f->type() == F::TYPE_BYTES ? Kind::kBytes : Kind::kText;
    case F::CPPTYPE_MESSAGE: return Kind::kRecord;
  }
  return Kind::kRecord;
}

// The order of the tests matters. real_containing_oneof passes over the synthetic oneof behind a
// proto3 optional field, which thus ends as kPresence, and a map field also counts as repeated, so
// is_map comes first.
Rule rule_of(const google::protobuf::FieldDescriptor* f) {
  if (const google::protobuf::OneofDescriptor* o = f->real_containing_oneof()) {
    return o->field(0) == f ? Rule::kOneofFirst : Rule::kOneofOther;
  }
  if (f->is_map()) return Rule::kMap;
  if (f->is_repeated()) return Rule::kRepeated;
  return f->has_presence() ? Rule::kPresence : Rule::kPlain;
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

namespace {

// The plans of every record type met so far. A look-up reads the current table without a lock;
// a type not in it adds its whole file (nested types and map entries included) to a new table
// that replaces the current one. Tables replaced stay, as a reader may still be in one; a file is
// added once, so they are few.
class PlanBook {
 public:
  const std::vector<FieldPlan>& of(const google::protobuf::Descriptor* record) {
    // Pairs with the release store in add_file_of: a reader that sees the new pointer also sees
    // the filled table and plans behind it.
    if (const std::vector<FieldPlan>* plan = find(table_.load(std::memory_order_acquire), record)) return *plan;
    return add_file_of(record);
  }

 private:
  using Table = std::unordered_map<const google::protobuf::Descriptor*, const std::vector<FieldPlan>*>;

  static const std::vector<FieldPlan>* find(const Table* table, const google::protobuf::Descriptor* record) {
    if (!table) return nullptr;
    auto it = table->find(record);
    return it == table->end() ? nullptr : it->second;
  }

  const std::vector<FieldPlan>& add_file_of(const google::protobuf::Descriptor* record) {
    std::lock_guard lock(mutex_);
    const Table* current = table_.load(std::memory_order_relaxed);
    // Another thread may have added the file between the failed look-up and the lock; without this
    // second look its plans would be made twice.
    if (const std::vector<FieldPlan>* plan = find(current, record)) return *plan;
    auto next = std::make_unique<Table>(current ? *current : Table());
    const google::protobuf::FileDescriptor* file = record->file();
    for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i), *next);
    // Refers to the plan in plans_, not to a slot of this table.
    const std::vector<FieldPlan>& plan = *next->at(record);
    table_.store(next.get(), std::memory_order_release);
    tables_.push_back(std::move(next));
    return plan;
  }

  void add(const google::protobuf::Descriptor* d, Table& table) {
    table[d] = &plans_.emplace_back(make_plan(d));
    for (int i = 0; i < d->nested_type_count(); ++i) add(d->nested_type(i), table);
  }

  std::mutex mutex_;
  std::deque<std::vector<FieldPlan>> plans_;  // a deque keeps each plan in place as more come
  std::vector<std::unique_ptr<const Table>> tables_;
  std::atomic<const Table*> table_{nullptr};
};

}  // namespace

const std::vector<FieldPlan>& plan_of(const google::protobuf::Descriptor* record) {
  // Descriptors live for the whole run, so the plans of them do too.
  static PlanBook* const kBook = new PlanBook;
  return kBook->of(record);
}

void append_base64(std::string& out, std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four sextets: "Man" is 0x4D616E, giving 19, 22, 5, 46 and
    // so "TWFu".
    unsigned n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero bits: "M" gives 19 and 16, so "TQ==", and "Ma" gives "TWE=".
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
    // Leaving the loop early keeps i at the offending byte, which the check below reports. Data
    // after padding stops here too: "TQ==TQ==" fails at 4.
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
  // The text ended inside a group. "TWE" without its '=' is refused, with bad_at one past the last
  // byte.
  if (have + padding != 4 || have < 2) {
    bad_at = text.size();
    return std::nullopt;
  }
  // Two sextets hold 12 bits, one byte and 4 spare; three hold 18, two bytes and 2 spare. The
  // shifts drop the spare bits.
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2 & 0xff);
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
    // Other letters keep their case. The cast is needed because std::toupper is undefined for
    // negative char values.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace qarn::sdk::detail
