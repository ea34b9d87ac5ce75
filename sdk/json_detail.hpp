#pragma once
// Pieces shared by the record JSON writer and the request binder.
#include <optional>
#include <string>
#include <string_view>

namespace qarn::sdk::detail {

// Standard Base64 with padding.
void append_base64(std::string& out, std::string_view bytes);
// Fails (nullopt) at the first byte that is no Base64 character or misplaced padding; sets
// bad_at to that byte's position. Line ends are skipped, as in MIME text.
std::optional<std::string> decode_base64(std::string_view text, std::size_t& bad_at);

// A oneof group's or member's JSON key: "target" -> "Target", "file_path" -> "FilePath".
std::string upper_camel(std::string_view name);

}  // namespace qarn::sdk::detail
