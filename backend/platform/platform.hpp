#pragma once
// Routes of the lab that pass requests on to the platform's services: the data disks (the
// data-disk service behind the API gateway), fan control and box information (the
// hardware-abstraction service).
//
// The start-up mounts them in its fixed order:
//   platform::RegisterDataDiskService(engine.group("/datadisk"), <client on apiConn>);
//   engine.get("/boxinfo", platform::BoxInfo(platform::kHalTarget));
//   engine.get("/fanctl/get", platform::FanGet(<client on halConn>));
//   engine.post("/fanctl/set", platform::FanSet(<client on halConn>));
// Every failure is logged (the error's message alone, at error level) and answered with status
// 500 and the error's text; a body that the fan setting cannot bind answers 400. Nothing is
// cached, retried or given a deadline.
#include <memory>
#include <string>

#include "common/box.grpc.pb.h"
#include "libs/errors/errors.hpp"
#include "libs/web/web.hpp"
#include "sys/hal.grpc.pb.h"

namespace qarn::platform {

// The hardware-abstraction service on the device.
inline constexpr const char* kHalTarget = "unix:///qarnapp/run/sys/qarn-hal.sock";

using DataDiskServiceClient = std::shared_ptr<cloud::drowsel::apis::common::DataDiskService::StubInterface>;
using HalServiceClient = std::shared_ptr<cloud::drowsel::apis::sys::HalService::StubInterface>;

// GET "/list" (the whole ListAllDisksResponse), POST "/add" and POST "/remove" (bodies bound into
// AddDataDiskRequest and RemoveDataDiskRequest; {} on success) on the group.
void RegisterDataDiskService(web::Group g, DataDiskServiceClient c);

// GET "/fanctl/get": the configuration alone ({"percentage":..,"speedType":..}, null when the
// service sends none).
web::Handler FanGet(HalServiceClient c);
// POST "/fanctl/set": the body bound into FanConfig; a binding failure answers 400 with the
// decoder's text and calls nothing.
web::Handler FanSet(HalServiceClient c);

// The fan speed, over a connection to the hardware-abstraction service at halTarget made for this
// call and closed before it returns.
Result<cloud::drowsel::apis::sys::FanRpm> GetBoxInfo(const std::string& halTarget = kHalTarget);

// GET "/boxinfo": {"fan": rpm, "spd": .., "temp": ..}, the temperatures of the last sensors whose
// keys contain "spd" and "coretemp_package" (0 when none does). The sensors are read only when
// the fan speed was.
web::Handler BoxInfo(std::string halTarget = kHalTarget);

}  // namespace qarn::platform
