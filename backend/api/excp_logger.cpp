/*
 * Lets the rest of the chain run first, because the status and private errors are final only
 * afterwards, then logs answers of 400 or more.
 */
#include <fmt/format.h>

#include "backend/api/api.hpp"
#include "libs/log/log.hpp"

namespace qarn::api {

web::Middleware excpLogger() {
  return [](web::Context& c, const web::Next& next) {
    next();
    const int status = c.response().status;
    if (status < 400) return;
    std::string errors;
    const auto& list = c.private_errors();
    // Numbering starts at 1, so the first error reads "Error #01".
    for (std::size_t i = 0; i < list.size(); ++i) errors += fmt::format("Error #{:02}: {}\n", i + 1, list[i]);
    log::error(log::joined(status, c.request().method, c.request().path, errors));
  };
}

}  // namespace qarn::api
