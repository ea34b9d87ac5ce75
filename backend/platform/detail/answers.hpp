#pragma once
// How the routes answer a failed call or an empty success, shared by the module's files.
#include <source_location>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "backend/platform/platform.hpp"
#include "libs/log/log.hpp"
#include "sdk/sdk.hpp"

namespace qarn::platform::detail {

// "rpc error: code = Unavailable desc = ..."
inline Error call_error(const grpc::Status& status) { return Error(sdk::status_text(status)); }

// Logs the error's message and answers it as the text failure.
inline void failed(web::Context& c, const Error& e, int status = 500,
                   const std::source_location& where = std::source_location::current()) {
  log::error(e.message(), where);
  c.text(status, e.message());
}

inline void empty_object(web::Context& c) { c.json_text(200, "{}"); }

}  // namespace qarn::platform::detail
