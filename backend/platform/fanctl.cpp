// Fan control through the hardware-abstraction service.
#include "backend/platform/detail/answers.hpp"

namespace qarn::platform {

namespace sys = cloud::drowsel::apis::sys;

web::Handler fan_get(HalService& c) {
  return [&c](web::Context& ctx) {
    sys::GetFanConfigResp reply;
    grpc::ClientContext call;
    detail::CancelOnStop cancel(ctx.cancellation(), detail::TryCancel{&call});
    if (auto status = c.GetFanConfig(&call, sys::GetFanConfigReq(), &reply); !status.ok())
      return detail::failed(ctx, detail::call_error(status));
    // The speed in the reply is not passed on; a reply without a configuration answers null.
    ctx.json(200, reply.has_config() ? &reply.config() : nullptr);
  };
}

web::Handler fan_set(HalService& c) {
  return [&c](web::Context& ctx) {
    sys::SetFanConfigReq request;
    // A body that does not bind is the caller's mistake: 400, and the service is not asked.
    if (auto bound = sdk::bind(ctx.request().body, *request.mutable_config()); !bound)
      return detail::failed(ctx, bound.error(), 400);
    sys::SetFanConfigResp reply;
    grpc::ClientContext call;
    detail::CancelOnStop cancel(ctx.cancellation(), detail::TryCancel{&call});
    if (auto status = c.SetFanConfig(&call, request, &reply); !status.ok())
      return detail::failed(ctx, detail::call_error(status));
    ctx.json(200, reply);
  };
}

}  // namespace qarn::platform
