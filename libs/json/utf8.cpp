/*
 * Replaces malformed UTF-8 byte by byte, while well-formed sequences and pure ASCII text pass
 * through unchanged.
 */
#include <algorithm>

#include "libs/json/detail/utf8.hpp"
#include "libs/json/json.hpp"

namespace qarn::json {

std::string valid_utf8(std::string_view text) {
  auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(text.begin(), text.end(), is_ascii)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = is_ascii(text[i]) ? 1 : detail::utf8_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid sequence starting right after it is still kept.
      n = 1;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace qarn::json
