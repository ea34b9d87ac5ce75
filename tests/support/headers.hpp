#pragma once
// Header fields of answers and requests, whatever their type. Header-only.
#include <strings.h>

#include <string>
#include <string_view>

namespace qarn::testsupport {

// The first value of the field `name` (in any case) in a list of fields with a name and a value;
// empty when absent.
template <class Headers>
std::string header_value(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  return {};
}

}  // namespace qarn::testsupport
