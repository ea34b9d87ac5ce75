/*
 * Folds ASCII capitals byte by byte, so multi-byte UTF-8 characters pass through unchanged.
 */
#include "libs/text/text.hpp"

#include <algorithm>

namespace qarn::text {

namespace {

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // Texts of different lengths are unequal, so "Date" does not match "Dates".
  return std::ranges::equal(a, b, [](char x, char y) { return lower_char(x) == lower_char(y); });
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lower_char);
  return out;
}

}  // namespace qarn::text
