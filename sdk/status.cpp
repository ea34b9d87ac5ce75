/*
 * Formats a gRPC status as one line of text, such as "rpc error: code = NotFound desc = no such
 * app".
 */
#include <array>

#include <grpcpp/support/status.h>

#include "sdk/sdk.hpp"

namespace qarn::sdk {

std::string status_text(const grpc::Status& status) {
  // Indexed by the numeric code, so the order must follow gRPC's numbering, 0 to 16. A code
  // outside it, such as 17, becomes "Code(17)".
  static constexpr std::array<std::string_view, 17> kCodeNames = {
      "OK",       "Canceled",          "Unknown",         "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated",
  };
  int code = status.error_code();
  std::string name = code >= 0 && code < static_cast<int>(kCodeNames.size())
                         ? std::string(kCodeNames[code])
                         : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

}  // namespace qarn::sdk
