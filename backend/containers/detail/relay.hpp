#pragma once
// GET "/cidwatch": cidwatch's answer passed on as it stands.
#include <string>

#include "libs/http/http.hpp"
#include "libs/web/web.hpp"

namespace qarn::containers::detail {

// Answers with cidwatch's body at url, status 200 and content type "application/json" whatever
// cidwatch's status; 500 with the failure's text when no answer came. Through `client`, which
// keeps the connection to cidwatch for the next request.
void relay_cidwatch(web::Context& c, http::Client& client, const std::string& url);

}  // namespace qarn::containers::detail
