/*
 * Passes each gRPC call to the scripted Method of the same name, which records the request and
 * gives the reply or the failure. SetFanConfig is the exception: its success also changes what
 * GetFanConfig answers. The script_samples overloads load fixed replies; each builds its message
 * in full before handing it to answer(), so a call never sees half a list.
 */
#include "tests/support/standin_services.hpp"

namespace qarn::testsupport {

namespace sys = cloud::drowsel::apis::sys;
namespace common = cloud::drowsel::apis::common;

grpc::Status HalStandin::GetFanConfig(grpc::ServerContext* c, const FanConfigReq* q, FanConfigResp* r) {
  return get_fan_config.serve(c, *q, r);
}

// Only a successful call changes the state; a scripted failure leaves the configuration as it was.
// After a set to 70 percent on the sample data, GetFanConfig answers 70 but still 1200 rpm,
// because only the config part is replaced. A request without a config resets that part to its
// defaults.
grpc::Status HalStandin::SetFanConfig(grpc::ServerContext* c, const SetReq* q, SetResp* r) {
  auto status = set_fan_config.serve(c, *q, r);
  if (status.ok()) {
    auto current = get_fan_config.reply();
    *current.mutable_config() = q->config();
    // answer() also lifts a failure scripted on get_fan_config, so that method succeeds from here
    // on.
    get_fan_config.answer(std::move(current));
  }
  return status;
}

grpc::Status HalStandin::GetFanRpm(grpc::ServerContext* c, const google::protobuf::Empty* q, FanRpm* r) {
  return get_fan_rpm.serve(c, *q, r);
}

grpc::Status DataDiskStandin::ListAllDisks(grpc::ServerContext* c, const ListReq* q, ListResp* r) {
  return list_all_disks.serve(c, *q, r);
}

grpc::Status DataDiskStandin::AddDataDisk(grpc::ServerContext* c, const AddReq* q, AddResp* r) {
  return add_data_disk.serve(c, *q, r);
}

grpc::Status DataDiskStandin::RemoveDataDisk(grpc::ServerContext* c, const RemoveReq* q, RemoveResp* r) {
  return remove_data_disk.serve(c, *q, r);
}

grpc::Status PackageManagerStandin::QueryApplication(grpc::ServerContext* c, const QueryReq* q, QueryResp* r) {
  return query_application.serve(c, *q, r);
}

void script_samples(HalStandin& hal) {
  HalStandin::FanConfigResp config;
  config.mutable_config()->set_percentage(40);
  config.mutable_config()->set_speedtype(sys::FanConfig::SMART);
  // The same speed as in the GetFanRpm reply below; the two are scripted apart, so change them
  // together.
  config.set_fanrpm(1200);
  hal.get_fan_config.answer(config);
  HalStandin::FanRpm rpm;
  rpm.set_rpm(1200);
  hal.get_fan_rpm.answer(rpm);
}

void script_samples(DataDiskStandin& disks) {
  using Disk = common::ListAllDisksResponse::DiskDetail;
  // By size and free space, about 30 percent of the system disk and 10 percent of the data disk
  // are in use. Fields left out, such as the system disk's health, read as their protobuf
  // defaults.
  DataDiskStandin::ListResp list;
  Disk* system = list.add_disks();
  system->set_type(Disk::System);
  system->set_slot(0);
  system->set_model("QN-SSD 256");
  system->set_serial("S0001");
  system->set_size(256060514304);
  system->set_free(180388626432);
  system->set_temperature(41);
  system->set_power_on_hours(3120);
  system->set_btrfs_profile("single");
  system->set_path("/dev/nvme0n1");
  system->set_status(Disk::READY);
  Disk* data = list.add_disks();
  data->set_type(Disk::Data);
  data->set_encrypted(true);
  data->set_slot(1);
  data->set_model("QN-HDD 4T");
  data->set_serial("H0002");
  data->set_size(4000787030016);
  data->set_free(3600000000000);
  data->set_temperature(36);
  data->set_power_on_hours(870);
  data->set_health(Disk::Caution);
  data->set_health_reason("reallocated sectors");
  data->set_btrfs_profile("raid1");
  data->set_path("/dev/sda");
  data->set_status(Disk::READY);
  data->set_is_data_disk(true);
  disks.list_all_disks.answer(list);
}

void script_samples(PackageManagerStandin& packages) {
  PackageManagerStandin::QueryResp reply;
  // Returns the entry inside reply, so that a caller can chain the one field that sets its
  // application apart. The pointer is good only as long as reply lives.
  auto add = [&](const char* appid, sys::AppStatus status, const char* title, const char* version) {
    sys::AppInfo* app = reply.add_info_list();
    app->set_appid(appid);
    app->set_status(status);
    app->set_title(title);
    app->set_version(version);
    app->set_domain(std::string(appid) + ".box.internal");
    return app;
  };
  add("cloud.drowsel.app.files", sys::Installed, "Files", "2.3.1")->set_builtin(true);
  add("cloud.drowsel.app.photos", sys::Installed, "Photos", "1.8.0")->set_instance_status(sys::Status_Running);
  add("org.example.notes", sys::Downloading, "Notes", "0.9.2");
  // The angle brackets in the title display correctly only on a page that escapes them.
  add("org.example.media", sys::Installed, "Media <beta>", "0.4.0")->add_unsupported_platforms("arm64");
  packages.query_application.answer(reply);
}

}  // namespace qarn::testsupport
