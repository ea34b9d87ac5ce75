#pragma once
// Case-blind text for protocol names (header fields, schemes, hosts, metadata keys). ASCII
// only and independent of the locale: bytes outside A-Z are left as they are.
#include <string>
#include <string_view>

namespace qarn::text {

// Whether a and b are the same text when ASCII letters are compared without regard to case.
bool iequals(std::string_view a, std::string_view b);
// s with its ASCII capitals made small.
std::string to_lower(std::string_view s);

}  // namespace qarn::text
