// The data-disk routes: list, add and remove through the data-disk service behind the gateway.
#include "backend/platform/detail/answers.hpp"

namespace qarn::platform {

namespace common = cloud::drowsel::apis::common;

// The handlers capture the client by reference and keep no state between requests; each request
// makes its own call context and reply.
void RegisterDataDiskService(web::Group g, DataDiskService& c) {
  g.get("/list", [&c](web::Context& ctx) {
    common::ListAllDisksResponse reply;
    grpc::ClientContext call;
    // Declared after call, so it is destroyed first: the stop_callback destructor waits for a
    // TryCancel running on another thread, which therefore cannot touch a context that is gone.
    detail::CancelOnStop cancel(ctx.cancellation(), detail::TryCancel{&call});
    if (auto status = c.ListAllDisks(&call, common::ListAllDisksRequest(), &reply); !status.ok())
      return detail::failed(ctx, detail::call_error(status));
    ctx.json(200, reply);
  });

  g.post("/add", [&c](web::Context& ctx) {
    common::AddDataDiskRequest request;
    // A body that does not bind takes the default status 500 here, unlike the fan setting's 400,
    // and returns before the service is called.
    if (auto bound = sdk::bind(ctx.request().body, request); !bound) return detail::failed(ctx, bound.error());
    common::AddDataDiskResponse reply;
    grpc::ClientContext call;
    detail::CancelOnStop cancel(ctx.cancellation(), detail::TryCancel{&call});
    if (auto status = c.AddDataDisk(&call, request, &reply); !status.ok())
      return detail::failed(ctx, detail::call_error(status));
    detail::empty_object(ctx);
  });

  g.post("/remove", [&c](web::Context& ctx) {
    common::RemoveDataDiskRequest request;
    if (auto bound = sdk::bind(ctx.request().body, request); !bound) return detail::failed(ctx, bound.error());
    common::RemoveDataDiskResponse reply;
    grpc::ClientContext call;
    detail::CancelOnStop cancel(ctx.cancellation(), detail::TryCancel{&call});
    // Only the status counts: the reply's content is dropped and success answers {}.
    if (auto status = c.RemoveDataDisk(&call, request, &reply); !status.ok())
      return detail::failed(ctx, detail::call_error(status));
    detail::empty_object(ctx);
  });
}

}  // namespace qarn::platform
