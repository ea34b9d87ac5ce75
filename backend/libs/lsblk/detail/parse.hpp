#pragma once
// The decoding step of Lslbk, apart from running the program.
#include <string_view>
#include <vector>

#include "backend/libs/lsblk/lsblk.hpp"

namespace qarn::lsblk::detail {

// The document {"blockdevices": [...]}.
Result<std::vector<BlockDevice>> parse_block_devices(std::string_view json);

}  // namespace qarn::lsblk::detail
