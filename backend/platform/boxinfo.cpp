// Box information: the fan speed over a connection of its own, and two temperatures.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "backend/platform/detail/answers.hpp"
#include "libs/hoststat/hoststat.hpp"
#include "libs/json/record.hpp"

namespace qarn::platform {

namespace sys = cloud::drowsel::apis::sys;

namespace {

struct BoxInfoAnswer {
  std::int64_t fan = 0;
  double spd = 0;
  double temp = 0;
};

constexpr auto record_fields(std::type_identity<BoxInfoAnswer>) {
  using R = BoxInfoAnswer;
  return json::record("BoxInfoAnswer", QARN_FIELD(fan, "fan"), QARN_FIELD(spd, "spd"), QARN_FIELD(temp, "temp"));
}

}  // namespace

Result<sys::FanRpm> GetBoxInfo(const std::string& hal_target, std::stop_token stop) {
  grpc::ChannelArguments args;
  // Channels to one target otherwise share the process-wide connection, and with it the
  // reconnect back-off that a service just come back must not wait out.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto conn = grpc::CreateCustomChannel(hal_target, grpc::InsecureChannelCredentials(), args);
  auto client = sys::HalService::NewStub(conn);
  sys::FanRpm reply;
  grpc::ClientContext call;
  detail::CancelOnStop cancel(std::move(stop), detail::TryCancel{&call});
  auto status = client->GetFanRpm(&call, google::protobuf::Empty(), &reply);
  // The stub and the channel go with this scope, which closes the connection on every path.
  if (!status.ok()) return fail(detail::call_error(status));
  return reply;
}

web::Handler box_info(hoststat::Roots roots, std::string hal_target) {
  return [roots = std::move(roots), hal_target = std::move(hal_target)](web::Context& ctx) {
    auto rpm = GetBoxInfo(hal_target, ctx.cancellation());
    if (!rpm) return detail::failed(ctx, rpm.error());
    auto reading = hoststat::temperatures(roots);
    // Some sensors unreadable is a failed reading too.
    if (reading.error) return detail::failed(ctx, *reading.error);

    BoxInfoAnswer answer{.fan = rpm->rpm()};
    for (const auto& sensor : reading.sensors) {
      if (sensor.sensor_key.find("coretemp_package") != std::string::npos) answer.temp = sensor.temperature;
      if (sensor.sensor_key.find("spd") != std::string::npos) answer.spd = sensor.temperature;
    }
    ctx.json(200, answer);
  };
}

}  // namespace qarn::platform
