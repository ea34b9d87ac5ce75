#pragma once
// Pieces shared by the record JSON writer and the request binder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace qarn::sdk::detail {

// How a field's values are written and read.
enum class Kind : std::uint8_t { kI32, kI64, kU32, kU64, kF32, kF64, kBoolean, kEnumeration, kText, kBytes, kRecord };
// Which of the JSON rules a field follows.
enum class Rule : std::uint8_t {
  kPlain,        // left out at zero
  kPresence,     // optional or record: left out when unset or absent
  kRepeated,
  kMap,
  kOneofFirst,  // the first member of a oneof: the group is written here
  kOneofOther,  // the other members: written with the group
};

struct FieldPlan {
  const google::protobuf::FieldDescriptor* field;
  std::string_view name;
  Kind kind;
  Rule rule;
};

// The fields of a record in declaration order with their kind and rule, worked out once per type
// (the descriptor calls behind them are too slow for every value written), then read without a lock.
const std::vector<FieldPlan>& plan_of(const google::protobuf::Descriptor* record);

// Standard Base64 with padding.
void append_base64(std::string& out, std::string_view bytes);
// Fails (nullopt) at the first byte that is no Base64 character or misplaced padding; sets
// bad_at to that byte's position. Line ends are skipped, as in MIME text.
std::optional<std::string> decode_base64(std::string_view text, std::size_t& bad_at);

// A oneof group's or member's JSON key: "target" -> "Target", "file_path" -> "FilePath".
std::string upper_camel(std::string_view name);

}  // namespace qarn::sdk::detail
