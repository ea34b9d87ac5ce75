#pragma once
// How the routes answer a failed call or an empty success, shared by the module's files.
#include <source_location>
#include <stop_token>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "backend/platform/platform.hpp"
#include "libs/log/log.hpp"
#include "sdk/sdk.hpp"

namespace qarn::platform::detail {

// "rpc error: code = Unavailable desc = ..."
inline Error call_error(const grpc::Status& status) { return Error(sdk::status_text(status)); }

// Logs the error's message and answers it as the text failure. A call cut short because the
// client went is no failure of the platform: only the request's own status line tells of it.
inline void failed(web::Context& c, const Error& e, int status = 500,
                   const std::source_location& where = std::source_location::current()) {
  if (!c.cancellation().stop_requested()) log::error(e.message(), where);
  c.text(status, e.message());
}

// Cancels a call once the stop is requested: made beside the call's context, for as long as the
// call runs. The calls have no deadline, so a client that goes is their only end short of an answer.
struct TryCancel {
  grpc::ClientContext* call;
  void operator()() const { call->TryCancel(); }
};
using CancelOnStop = std::stop_callback<TryCancel>;

inline void empty_object(web::Context& c) { c.json_text(200, "{}"); }

}  // namespace qarn::platform::detail
