#pragma once

namespace qarn::http::detail {

// libcurl's process-wide set-up, done once before its first use, from whichever thread comes first.
void global_init();

}  // namespace qarn::http::detail
