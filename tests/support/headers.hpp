#pragma once
// Header fields of answers and requests, whatever their type. Header-only.
#include <string>
#include <string_view>

#include "libs/text/text.hpp"

namespace qarn::testsupport {

// The first value of the field `name` (in any case) in a list of fields with a name and a value;
// empty when absent.
template <class Headers>
std::string header_value(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::iequals(h.name, name)) return h.value;
  return {};
}

}  // namespace qarn::testsupport
