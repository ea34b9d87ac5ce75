#pragma once
// The JSON answer of GET "/".
#include <string>

#include "cidwatch/cidwatch.hpp"

namespace qarn::cidwatch::detail {

// The answer for one pass: [["1432","X"],["1440","Y"]], [] when empty.
std::string encode_process_map(const ContainerMap& pairs);

}  // namespace qarn::cidwatch::detail
