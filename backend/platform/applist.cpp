// GET "/applist": the installed applications, asked of the package manager for the calling user.
#include <algorithm>
#include <optional>

#include "backend/platform/detail/answers.hpp"
#include "libs/text/text.hpp"
#include "sdk/sdkgateway/sdkgateway.hpp"

namespace qarn::platform {

namespace sys = cloud::drowsel::apis::sys;

namespace {

// The call library takes only keys of [0-9a-z-_.] and, outside "-bin" keys, values of printable
// ASCII; anything else would abort the process when the call starts. A header value is the
// caller's text, so it is checked here and refused as the call library's own error.
std::optional<Error> check_metadata(const std::string& key, const std::string& value) {
  const bool key_ok = !key.empty() && std::ranges::all_of(key, [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '-' || ch == '_' || ch == '.';
  });
  if (!key_ok || key.ends_with("-bin"))
    return detail::call_error(grpc::Status(grpc::StatusCode::INTERNAL,
                                           "header key " + log::quote(key) + " contains illegal characters not in [0-9a-z-_.]"));
  if (!std::ranges::all_of(value, [](char ch) { return ch >= 0x20 && ch <= 0x7e; }))
    return detail::call_error(grpc::Status(grpc::StatusCode::INTERNAL,
                                           "header key " + log::quote(key) + " contains value with non-printable ASCII characters"));
  return std::nullopt;
}

}  // namespace

Result<std::vector<sys::AppInfo>> GetAppList(const std::map<std::string, std::string>& hd,
                                             std::chrono::milliseconds gateway_wait, std::stop_token stop) {
  auto wait = sdkgateway::Context::with_timeout(gateway_wait);
  wait.stop = stop;
  auto gateway = sdkgateway::NewAPIGateway(wait);
  if (!gateway) return fail(gateway.error());
  // The record is released when it goes out of scope, on every path from here.

  grpc::ClientContext call;
  detail::CancelOnStop cancel(std::move(stop), detail::TryCancel{&call});
  for (const auto& [key, value] : hd) {
    const std::string wire_key = text::to_lower(key);
    if (auto bad = check_metadata(wire_key, value)) return fail(*bad);
    call.AddMetadata(wire_key, value);
  }
  sys::QueryApplicationResponse reply;
  if (auto status = (*gateway)->PkgManager->QueryApplication(&call, sys::QueryApplicationRequest(), &reply);
      !status.ok())
    return fail(detail::call_error(status));

  std::vector<sys::AppInfo> installed;
  for (const auto& app : reply.info_list())
    if (app.status() == sys::Installed) installed.push_back(app);
  return installed;
}

web::Handler app_list(std::chrono::milliseconds gateway_wait) {
  return [gateway_wait](web::Context& ctx) {
    const std::string user = ctx.header("X-Nimbrel-User-Id");
    auto apps = GetAppList({{"X-Nimbrel-User-Id", user}, {"X_QARNAPI_UID", user}}, gateway_wait, ctx.cancellation());
    if (!apps) return detail::failed(ctx, apps.error());
    ctx.json(200, *apps);
  };
}

}  // namespace qarn::platform
