// Box information: the fan speed from the hardware-abstraction service, and two temperatures.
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

Result<sys::FanRpm> GetBoxInfo(sys::HalService::StubInterface& hal, std::stop_token stop) {
  sys::FanRpm reply;
  grpc::ClientContext call;
  detail::CancelOnStop cancel(std::move(stop), detail::TryCancel{&call});
  if (auto status = hal.GetFanRpm(&call, google::protobuf::Empty(), &reply); !status.ok())
    return fail(detail::call_error(status));
  return reply;
}

web::Handler box_info(hoststat::Roots roots, HalService& c) {
  return [roots = std::move(roots), &c](web::Context& ctx) {
    auto rpm = GetBoxInfo(c, ctx.cancellation());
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
