#pragma once
// Routes of the lab that pass requests on to the platform's services: the data disks (the
// data-disk service behind the API gateway), the application list (the package manager behind
// the gateway, on behalf of the calling user), fan control and box information (the
// hardware-abstraction service).
//
// Every failure is logged (the error's message alone, at error level) and answered with status
// 500 and the error's text; a body that the fan setting cannot bind answers 400. Nothing is
// cached or retried, and no call has a deadline; only an application-list request's wait for its
// gateway connection is bounded (kGatewayWait). A request whose client goes has its call (or its
// wait for the gateway) cancelled at once, and that failure is not logged as the platform's.
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/box.grpc.pb.h"
#include "libs/errors/errors.hpp"
#include "libs/hoststat/hoststat.hpp"
#include "libs/web/web.hpp"
#include "sys/hal.grpc.pb.h"
#include "sys/package_manager.pb.h"

namespace qarn::platform {

// The hardware-abstraction service on the device.
inline constexpr const char* kHalTarget = "unix:///qarnapp/run/sys/qarn-hal.sock";

// How long one application-list request waits for the gateway connection before it fails with
// "context deadline exceeded": a request does not hold its thread for an outage's whole length.
inline constexpr std::chrono::milliseconds kGatewayWait = std::chrono::seconds(30);

// The clients, made once by whoever owns the connections; the handlers below hold them by
// reference, so they must outlive the handlers.
using DataDiskServiceClient = std::shared_ptr<cloud::drowsel::apis::common::DataDiskService::StubInterface>;
using HalServiceClient = std::shared_ptr<cloud::drowsel::apis::sys::HalService::StubInterface>;
using DataDiskService = cloud::drowsel::apis::common::DataDiskService::StubInterface;
using HalService = cloud::drowsel::apis::sys::HalService::StubInterface;

// GET "/list" (the whole ListAllDisksResponse), POST "/add" and POST "/remove" (bodies bound into
// AddDataDiskRequest and RemoveDataDiskRequest; {} on success) on the group.
void RegisterDataDiskService(web::Group g, DataDiskService& c);

// GET "/fanctl/get": the configuration alone ({"percentage":..,"speedType":..}, null when the
// service sends none).
web::Handler fan_get(HalService& c);
// POST "/fanctl/set": the body bound into FanConfig; a binding failure answers 400 with the
// decoder's text and calls nothing.
web::Handler fan_set(HalService& c);

// The installed applications (status Installed, in the package manager's order), queried over a
// gateway connection of its own (NewAPIGateway, waiting at most gateway_wait for it) with hd as
// the call's metadata, keys in lower case. Once stop is requested, the wait and the call end
// with "context canceled" and the call's Cancelled error.
Result<std::vector<cloud::drowsel::apis::sys::AppInfo>> GetAppList(const std::map<std::string, std::string>& hd,
                                                                    std::chrono::milliseconds gateway_wait = kGatewayWait,
                                                                    std::stop_token stop = {});

// GET "/applist": GetAppList on behalf of the user named by the header "X-Nimbrel-User-Id"
// (empty when absent), sent as "x-nimbrel-user-id" and "x_qarnapi_uid"; a JSON array, [] when
// nothing is installed.
web::Handler app_list(std::chrono::milliseconds gateway_wait = kGatewayWait);

// The fan speed, over a connection to the hardware-abstraction service at hal_target made for
// this call alone and closed before it returns; cancelled once stop is requested.
Result<cloud::drowsel::apis::sys::FanRpm> GetBoxInfo(const std::string& hal_target = kHalTarget,
                                                     std::stop_token stop = {});

// GET "/boxinfo": {"fan": rpm, "spd": .., "temp": ..}, the temperatures of the last sensors whose
// keys contain "spd" and "coretemp_package" (0 when none does), read below roots. The sensors are
// read only when the fan speed was. Each request has its own connection (GetBoxInfo).
web::Handler box_info(hoststat::Roots roots, std::string hal_target = kHalTarget);

}  // namespace qarn::platform
