#pragma once
// GET "/cidwatch": cidwatch's answer passed on as it stands.
#include <string>

#include "libs/web/web.hpp"

namespace qarn::containers::detail {

// Answers with cidwatch's body at url, status 200 and content type "application/json" whatever
// cidwatch's status; 500 with the failure's text when no answer came.
void relay_cidwatch(web::Context& c, const std::string& url);

}  // namespace qarn::containers::detail
