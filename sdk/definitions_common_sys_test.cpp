// The common and system definition files as registered: their shapes, annotations, presence
// rules and wire forms, and one server stream over a real gRPC server.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/end_device.grpc.pb.h"
#include "common/file_handler.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "common/media_meta.pb.h"
#include "common/message.grpc.pb.h"
#include "common/peripheral_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "sdk/sdk.hpp"
#include "tests/support/temp_dir.hpp"
#include "sys/btrfs.grpc.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/ingress.grpc.pb.h"
#include "sys/network_manager.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/tvos.grpc.pb.h"

namespace {

namespace common = cloud::drowsel::apis::common;
namespace sys = cloud::drowsel::apis::sys;
namespace pb = google::protobuf;
namespace testsupport = qarn::testsupport;

const pb::FileDescriptor* registered(const std::string& path) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(path);
}

struct FileShape {
  std::string path;
  std::vector<std::string> imports;
  int records;  // nested ones included, map entries not
  int enums;    // nested ones included
  int extensions;
  int services;
  int methods;
  int full_names;  // records and map entries, enumerations, their values, services
  int maps;
};

// In registration order.
const std::vector<FileShape>& file_shapes() {
  const std::string empty = "google/protobuf/empty.proto", timestamp = "google/protobuf/timestamp.proto",
                    security = "common/security_context.proto";
  static const std::vector<FileShape> kShapes = {
      {"common/apk_shell.proto", {empty}, 3, 0, 0, 1, 2, 4, 0},
      {"common/browseronly.proto", {empty, timestamp}, 3, 0, 0, 1, 4, 4, 0},
      {"common/security_context.proto", {"google/protobuf/descriptor.proto"}, 6, 3, 2, 1, 2, 6 + 3 + 14 + 1, 0},
      {"common/end_device.proto", {empty, timestamp, security}, 4, 0, 0, 1, 2, 5, 0},
      {"common/file_handler.proto", {empty, timestamp}, 23, 1, 0, 1, 13, 23 + 1 + 3 + 1, 0},
      {"common/filetrans.proto", {empty, timestamp}, 20, 5, 0, 1, 19, 20 + 5 + 21 + 1, 0},
      {"common/gateway.proto", {empty}, 5, 2, 0, 1, 3, 5 + 2 + 5 + 1, 0},
      {"common/media_meta.proto", {empty}, 3, 0, 0, 2, 3, 3 + 1 + 2, 1},
      {"common/message.proto", {empty}, 8, 2, 0, 1, 9, 8 + 2 + 10 + 1, 0},
      {"common/peripheral_device.proto", {security, empty}, 10, 1, 0, 1, 8, 10 + 1 + 3 + 1, 0},
      {"common/users.proto", {empty, security}, 11, 1, 0, 1, 9, 11 + 1 + 2 + 1, 0},
      {"sys/btled.proto", {}, 3, 1, 0, 1, 1, 3 + 1 + 6 + 1, 0},
      {"sys/btrfs.proto", {empty}, 6, 0, 0, 1, 4, 7, 0},
      {"sys/devopt.proto", {empty}, 2, 0, 0, 1, 2, 3, 0},
      {"sys/dirmon.proto", {}, 3, 0, 0, 1, 2, 4, 0},
      {"sys/event.proto", {empty}, 3, 0, 0, 1, 2, 4, 0},
      {"sys/ingress.proto", {empty}, 6, 0, 0, 2, 4, 8, 0},
      {"sys/network_manager.proto", {empty}, 14, 5, 0, 1, 10, 14 + 5 + 24 + 1, 0},
      {"sys/package_manager.proto", {empty, security}, 28, 3, 0, 1, 17, 28 + 2 + 3 + 14 + 1, 2},
      {"sys/tvos.proto", {empty}, 11, 0, 0, 1, 10, 12, 0},
  };
  return kShapes;
}

// Every record of a file, nested ones after their outer record; map entries are wire detail only.
void collect_records(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collect_records(d->nested_type(i), out);
}

std::vector<const pb::Descriptor*> all_records() {
  std::vector<const pb::Descriptor*> out;
  for (const auto& shape : file_shapes()) {
    if (const auto* f = registered(shape.path))
      for (int i = 0; i < f->message_type_count(); ++i) collect_records(f->message_type(i), out);
  }
  return out;
}

std::vector<const pb::MethodDescriptor*> all_methods() {
  std::vector<const pb::MethodDescriptor*> out;
  for (const auto& shape : file_shapes()) {
    const auto* f = registered(shape.path);
    if (f == nullptr) continue;
    for (int s = 0; s < f->service_count(); ++s)
      for (int m = 0; m < f->service(s)->method_count(); ++m) out.push_back(f->service(s)->method(m));
  }
  return out;
}

class DefinitionFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qarn::sdk::register_definitions(); }
};

TEST_F(DefinitionFiles, RegisteredInOrderWithTheirImportsAndCounts) {
  std::vector<std::string> ours;
  for (const auto& shape : file_shapes()) ours.push_back(shape.path);
  std::vector<std::string> in_registry;
  for (const auto& path : qarn::sdk::registry_report().files)
    if (std::ranges::find(ours, path) != ours.end()) in_registry.push_back(path);
  EXPECT_EQ(in_registry, ours);

  for (const auto& shape : file_shapes()) {
    SCOPED_TRACE(shape.path);
    const auto* f = registered(shape.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->package(), shape.path.starts_with("common/") ? "cloud.drowsel.apis.common" : "cloud.drowsel.apis.sys");
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, shape.imports);
    EXPECT_EQ(f->extension_count(), shape.extensions);

    const auto report = qarn::sdk::file_report(shape.path);
    EXPECT_EQ(report.records, shape.records);
    EXPECT_EQ(report.enums, shape.enums);
    EXPECT_EQ(report.services, shape.services);
    EXPECT_EQ(report.methods, shape.methods);
    EXPECT_EQ(report.full_names, shape.full_names);
    EXPECT_EQ(report.map_fields, shape.maps);
  }
}

TEST_F(DefinitionFiles, StreamingKindsOfMethods) {
  // Only the methods that are not plain unary calls.
  const std::map<std::string, std::string> expected = {
      {"cloud.drowsel.apis.common.BrowserOnlyProxy.PairAllDevices", "server"},
      {"cloud.drowsel.apis.common.FileHandler.walkDir", "server"},
      {"cloud.drowsel.apis.common.FileHandler.walkDirDuplex", "both"},
      {"cloud.drowsel.apis.common.FileHandler.createDir", "client"},
      {"cloud.drowsel.apis.common.FileHandler.syncFolder", "server"},
      {"cloud.drowsel.apis.common.FileHandler.copyFolder", "server"},
      {"cloud.drowsel.apis.common.FileHandler.tarDir", "server"},
      {"cloud.drowsel.apis.common.FileTransferService.QueryQueue", "server"},
      {"cloud.drowsel.apis.common.FileTransferService.QueryQueueStatistic", "server"},
      {"cloud.drowsel.apis.common.FileTransferService.QueryQueueMessage", "server"},
      {"cloud.drowsel.apis.common.FileTransferService.CreateTasks", "server"},
      {"cloud.drowsel.apis.common.FileTransferService.QueryTask", "server"},
      {"cloud.drowsel.apis.common.FileTransferService.SubscribeQueueMsg", "server"},
      {"cloud.drowsel.apis.common.MediaMeta.GetUserMediaMetaBatch", "both"},
      {"cloud.drowsel.apis.common.MessageService.LatestMessage", "server"},
      {"cloud.drowsel.apis.common.PeripheralDeviceService.DeviceChanged", "server"},
      {"cloud.drowsel.apis.common.PeripheralDeviceService.MountArchive", "server"},
      {"cloud.drowsel.apis.sys.ButtonLedSessionService.Connect", "both"},
      {"cloud.drowsel.apis.sys.DirMonitor.FindNewStream", "server"},
      {"cloud.drowsel.apis.sys.EventService.Subscribe", "server"},
      {"cloud.drowsel.apis.sys.PackageManager.SubscribeAppChange", "server"},
      {"cloud.drowsel.apis.sys.UserSessionService.SubscribeEvent", "server"},
  };
  std::map<std::string, std::string> found;
  for (const auto* m : all_methods()) {
    if (m->client_streaming() && m->server_streaming()) found[m->full_name()] = "both";
    else if (m->client_streaming()) found[m->full_name()] = "client";
    else if (m->server_streaming()) found[m->full_name()] = "server";
  }
  EXPECT_EQ(found, expected);
}

// The services of these files that have client classes; generated code gives their server side too.
TEST_F(DefinitionFiles, ClientClasses) {
  auto channel = grpc::CreateChannel("unix:/nonexistent/qarn.sock", grpc::InsecureChannelCredentials());
  const std::vector<std::pair<std::string, bool>> clients = {
      {common::PermissionManager::service_full_name(), common::PermissionManager::NewStub(channel) != nullptr},
      {common::UserManager::service_full_name(), common::UserManager::NewStub(channel) != nullptr},
      {common::EndDeviceService::service_full_name(), common::EndDeviceService::NewStub(channel) != nullptr},
      {common::MessageService::service_full_name(), common::MessageService::NewStub(channel) != nullptr},
      {common::PeripheralDeviceService::service_full_name(),
       common::PeripheralDeviceService::NewStub(channel) != nullptr},
      {common::FileTransferService::service_full_name(), common::FileTransferService::NewStub(channel) != nullptr},
      {sys::PackageManager::service_full_name(), sys::PackageManager::NewStub(channel) != nullptr},
      {sys::BtrfsUtil::service_full_name(), sys::BtrfsUtil::NewStub(channel) != nullptr},
      {sys::DirMonitor::service_full_name(), sys::DirMonitor::NewStub(channel) != nullptr},
      {sys::AccessControlerService::service_full_name(), sys::AccessControlerService::NewStub(channel) != nullptr},
      {sys::TvOS::service_full_name(), sys::TvOS::NewStub(channel) != nullptr},
  };
  for (const auto& [name, made] : clients) {
    EXPECT_TRUE(made) << name;
    EXPECT_NE(pb::DescriptorPool::generated_pool()->FindServiceByName(name), nullptr) << name;
  }
}

struct Annotation {
  std::vector<int> permissions;
  int user_class;
  bool operator==(const Annotation&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Annotation& a) {
  os << "{permissions:";
  for (int p : a.permissions) os << ' ' << p;
  return os << ", user class: " << a.user_class << '}';
}

TEST_F(DefinitionFiles, AccessAnnotationsWhereTheyAreSet) {
  const std::map<std::string, Annotation> expected = {
      {"cloud.drowsel.apis.common.EndDeviceService.RemoveEndDevice", {{}, common::TARGET_USER}},
      {"cloud.drowsel.apis.common.PeripheralDeviceService.MountDisk", {{common::USER_DOCUMENT}, common::ANY_USER}},
      {"cloud.drowsel.apis.common.UserManager.ListUIDs", {{}, common::NORMAL_USER}},
      {"cloud.drowsel.apis.common.UserManager.QueryUserInfo", {{}, common::NORMAL_USER}},
      {"cloud.drowsel.apis.common.UserManager.UpdateUserInfo", {{}, common::TARGET_USER}},
      {"cloud.drowsel.apis.common.UserManager.ChangeRole", {{}, common::ADMIN_USER}},
      {"cloud.drowsel.apis.common.UserManager.ResetPassword", {{}, common::TARGET_USER}},
      {"cloud.drowsel.apis.common.UserManager.DeleteUser", {{}, common::ADMIN_USER}},
      {"cloud.drowsel.apis.common.UserManager.CreateUser", {{}, common::ADMIN_USER}},
      {"cloud.drowsel.apis.common.UserManager.ForceResetPassword", {{}, common::ADMIN_USER}},
      {"cloud.drowsel.apis.common.UserManager.CheckPassword", {{}, common::TARGET_USER}},
      {"cloud.drowsel.apis.sys.PackageManager.Install", {{common::INSTALL_PACKAGE}, common::ANY_USER}},
      {"cloud.drowsel.apis.sys.PackageManager.Uninstall", {{common::INSTALL_PACKAGE}, common::ANY_USER}},
      {"cloud.drowsel.apis.sys.PackageManager.SetUserPermissions", {{}, common::ADMIN_USER}},
      {"cloud.drowsel.apis.sys.PackageManager.GetUserPermissions", {{}, common::ADMIN_USER}},
      {"cloud.drowsel.apis.sys.PackageManager.PauseAppDownload", {{common::INSTALL_PACKAGE}, common::ANY_USER}},
  };
  std::map<std::string, Annotation> found;
  for (const auto* m : all_methods()) {
    if (!m->options().HasExtension(common::scontext)) continue;
    const auto& req = m->options().GetExtension(common::scontext);
    EXPECT_FALSE(req.require_from_backend()) << m->full_name();
    EXPECT_FALSE(req.disable_behalf_of_uid()) << m->full_name();
    found[m->full_name()] = {{req.require_permissions().begin(), req.require_permissions().end()},
                             req.require_user_class()};
  }
  EXPECT_EQ(found, expected);

  std::map<std::string, int> uid_fields;
  for (const auto* d : all_records())
    if (d->options().HasExtension(common::target_uid_field))
      uid_fields[d->full_name()] = d->options().GetExtension(common::target_uid_field);
  EXPECT_EQ(uid_fields, (std::map<std::string, int>{{"cloud.drowsel.apis.common.UserID", 1}}));
  EXPECT_EQ(common::UserID::descriptor()->FindFieldByNumber(1)->name(), "uid");

  const auto* scontext = pb::DescriptorPool::generated_pool()->FindExtensionByName("cloud.drowsel.apis.common.scontext");
  ASSERT_NE(scontext, nullptr);
  EXPECT_EQ(scontext->number(), 70000);
  EXPECT_EQ(scontext->containing_type()->full_name(), "google.protobuf.MethodOptions");
  const auto* uid_field =
      pb::DescriptorPool::generated_pool()->FindExtensionByName("cloud.drowsel.apis.common.target_uid_field");
  ASSERT_NE(uid_field, nullptr);
  EXPECT_EQ(uid_field->number(), 70001);
  EXPECT_EQ(uid_field->containing_type()->full_name(), "google.protobuf.MessageOptions");
  EXPECT_EQ(uid_field->type(), pb::FieldDescriptor::TYPE_INT32);
}

TEST_F(DefinitionFiles, OneGroupOptionalFieldsAndNoReservedNumbers) {
  std::map<std::string, std::vector<std::string>> groups;
  std::set<std::string> optional;
  for (const auto* d : all_records()) {
    EXPECT_EQ(d->reserved_range_count(), 0) << d->full_name();
    EXPECT_EQ(d->reserved_name_count(), 0) << d->full_name();
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const auto* g = d->oneof_decl(i);
      for (int f = 0; f < g->field_count(); ++f) groups[g->full_name()].push_back(g->field(f)->name());
    }
    for (int i = 0; i < d->field_count(); ++i)
      if (d->field(i)->has_optional_keyword()) optional.insert(d->field(i)->full_name());
  }
  EXPECT_EQ(groups, (std::map<std::string, std::vector<std::string>>{
                        {"cloud.drowsel.apis.common.UmountFilesystemRequest.target", {"uuid", "mountpoint"}}}));

  const std::set<std::string> expected_optional = {
      "cloud.drowsel.apis.common.EndDevice.is_wifi",
      "cloud.drowsel.apis.common.WalkDirRequest.pattern",
      "cloud.drowsel.apis.common.WalkDirRequest.depth",
      "cloud.drowsel.apis.common.CheckWalkDirRequest.depth",
      "cloud.drowsel.apis.common.CheckWalkDirResponse.diffInfo",
      "cloud.drowsel.apis.common.WalkDirReply.diffInfo",
      "cloud.drowsel.apis.common.WalkDirReply.symlinkDst",
      "cloud.drowsel.apis.common.OpenReply.url",
      "cloud.drowsel.apis.common.QueryRequest.path",
      "cloud.drowsel.apis.common.QueryRequest.icon_size",
      "cloud.drowsel.apis.common.TaskCreateRequest.status",
      "cloud.drowsel.apis.common.TaskCreateRequest.meta_info",
      "cloud.drowsel.apis.common.TaskCreateRequest.uid",
      "cloud.drowsel.apis.common.TaskCreateRequest.uid_src",
      "cloud.drowsel.apis.common.Task.size",
      "cloud.drowsel.apis.common.Task.info",
      "cloud.drowsel.apis.common.Task.created_at",
      "cloud.drowsel.apis.common.Task.updated_at",
      "cloud.drowsel.apis.common.Task.meta_info",
      "cloud.drowsel.apis.common.TaskQueueID.uid",
      "cloud.drowsel.apis.common.TaskQueueQueryReq.order",
      "cloud.drowsel.apis.common.QueueMessageResp.error_message",
      "cloud.drowsel.apis.common.MiniMessageResp.task",
      "cloud.drowsel.apis.common.MiniMessageResp.error_message",
      "cloud.drowsel.apis.common.Filesystem.uuid",
      "cloud.drowsel.apis.common.Filesystem.mountpoint",
      "cloud.drowsel.apis.common.Filesystem.ro",
      "cloud.drowsel.apis.common.Filesystem.usedSize",
      "cloud.drowsel.apis.sys.LedStream.Session",
      "cloud.drowsel.apis.sys.AppAccessPolicy.no_limit",
      "cloud.drowsel.apis.sys.NetworkDeviceStatusInfo.info",
      "cloud.drowsel.apis.sys.WifiConnectInfo.key_mgmt",
      "cloud.drowsel.apis.sys.WifiConnectInfo.timeout",
      "cloud.drowsel.apis.sys.InstallRequest.appid",
      "cloud.drowsel.apis.sys.InstallRequest.subdomain",
      "cloud.drowsel.apis.sys.InstallRequest.title",
      "cloud.drowsel.apis.sys.AppInfo.version",
      "cloud.drowsel.apis.sys.AppInfo.title",
      "cloud.drowsel.apis.sys.AppInfo.description",
      "cloud.drowsel.apis.sys.AppInfo.icon",
      "cloud.drowsel.apis.sys.AppInfo.domain",
      "cloud.drowsel.apis.sys.AppInfo.download_progress",
      "cloud.drowsel.apis.sys.AppInfo.builtin",
      "cloud.drowsel.apis.sys.AppInfo.error_reason",
  };
  EXPECT_EQ(optional, expected_optional);
}

// Declaration order is the JSON key order and differs from the numbering in these records.
TEST_F(DefinitionFiles, DeclarationOrderAgainstFieldNumbers) {
  struct Case {
    const pb::Descriptor* record;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {sys::AppInfo::descriptor(), {1, 2, 12, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
      {sys::InstallRequest::descriptor(), {2, 3, 1, 4, 5}},
      {sys::AccessPointInfo::descriptor(), {1, 2, 3, 9, 4, 5, 6, 7, 8}},
      {sys::NetworkDeviceStatusInfo::descriptor(), {1, 2, 3, 5, 4}},
      {sys::NmcliCallRequest::descriptor(), {2, 3}},
      {sys::WifiConnectTempInfo::descriptor(), {1, 2, 5}},
      {common::WalkDirRequest::descriptor(), {1, 2, 4}},
  };
  for (const auto& c : cases) {
    std::vector<int> numbers;
    for (int i = 0; i < c.record->field_count(); ++i) numbers.push_back(c.record->field(i)->number());
    EXPECT_EQ(numbers, c.numbers) << c.record->full_name();
  }
}

std::string bytes_of(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// Presence decides what goes on the wire: a set optional field travels at zero, a plain one does not.
TEST_F(DefinitionFiles, WireFormOfPresenceAndOneof) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string wire;
  };
  const Case cases[] = {
      {"oneof keeps the last member", [] {
         common::UmountFilesystemRequest r;
         r.set_uuid("u");
         r.set_mountpoint("/m");
         EXPECT_EQ(r.uuid(), "");
         EXPECT_EQ(r.target_case(), common::UmountFilesystemRequest::kMountpoint);
         return bytes_of(r);
       }, std::string("\x12\x02/m", 4)},
      {"oneof unset", [] { return bytes_of(common::UmountFilesystemRequest()); }, ""},
      {"optional bool false", [] {
         common::Filesystem f;
         f.set_ro(false);
         return bytes_of(f);
       }, std::string("\x38\x00", 2)},
      {"optional enum at zero", [] {
         common::TaskCreateRequest r;
         r.set_status(common::Pending);
         return bytes_of(r);
       }, std::string("\x28\x00", 2)},
      {"optional enum unset", [] { return bytes_of(common::TaskCreateRequest()); }, ""},
      {"optional bytes empty", [] {
         common::CheckWalkDirResponse r;
         r.set_diffinfo("");
         return bytes_of(r);
       }, std::string("\x12\x00", 2)},
      {"plain enum at zero", [] {
         sys::WifiConfigInfo w;
         w.set_key_mgmt(sys::KeyMgmtNone);
         return bytes_of(w);
       }, ""},
      {"optional enum in WifiConnectInfo", [] {
         sys::WifiConnectInfo w;
         w.set_key_mgmt(sys::KeyMgmtNone);
         w.set_timeout(0);
         return bytes_of(w);
       }, std::string("\x20\x00\x28\x00", 4)},
      {"depth is field 4 of WalkDirRequest", [] {
         common::WalkDirRequest r;
         r.set_depth(3);
         return bytes_of(r);
       }, "\x20\x03"},
      {"depth is field 3 of CheckWalkDirRequest", [] {
         common::CheckWalkDirRequest r;
         r.set_depth(3);
         return bytes_of(r);
       }, "\x18\x03"},
      {"empty list", [] { return bytes_of(common::TaskCreateRequests()); }, ""},
      {"packed statuses in order", [] {
         common::TaskQueueQueryReq r;
         r.add_status(common::Failed);
         r.add_status(common::Pending);
         r.add_status(common::All);
         return bytes_of(r);
       }, std::string("\x12\x03\x04\x00\x06", 5)},
      {"fields in number order", [] {
         sys::NetworkDeviceStatusInfo s;
         s.mutable_info();
         s.set_link_speed(1);
         return bytes_of(s);
       }, std::string("\x22\x00\x28\x01", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.wire) << c.name;
}

TEST_F(DefinitionFiles, UndeclaredNumbersAndUnknownFieldsSurvive) {
  // Number 1 lies between declared values of both enumerations.
  common::FileLocation loc;
  ASSERT_TRUE(loc.ParseFromString(std::string("\x08\x01", 2)));
  EXPECT_EQ(loc.location_type(), 1);
  EXPECT_EQ(bytes_of(loc), std::string("\x08\x01", 2));

  // Field 1 of NmcliCallRequest is not declared; it is kept and written back.
  sys::NmcliCallRequest call;
  ASSERT_TRUE(call.ParseFromString(std::string("\x0a\x01x\x12\x01y", 6)));
  EXPECT_EQ(call.args_size(), 1);
  const auto& unknown = call.GetReflection()->GetUnknownFields(call);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_NE(bytes_of(call).find(std::string("\x0a\x01x", 3)), std::string::npos);
}

// One case per kind of field: every scalar width, text and bytes, enumerations (also undeclared
// numbers), records present and absent, optional fields at zero, lists, maps, the oneof group and
// the well-known Timestamp.
struct RecordCase {
  std::string name;
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string json;
  bool json_keeps_everything = true;  // a set optional bytes field holding nothing is left out
};

template <class M>
std::function<std::unique_ptr<pb::Message>()> make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

const std::vector<RecordCase>& record_cases() {
  static const std::vector<RecordCase> kCases = {
      {"task with nested, optional and timestamp fields", make<common::Task>([](common::Task& t) {
         t.mutable_id()->set_id("t-1");
         t.mutable_src()->set_location_type(common::FileLocation::Local);
         t.mutable_src()->set_value("/data/a b.mkv");
         t.mutable_dst()->set_value("https://x.example/?a<b&c>d");
         t.set_file_name("a b.mkv");
         t.set_status(common::Paused);
         t.set_size(0);
         t.mutable_info()->set_total(9007199254740993);
         t.mutable_info()->set_speed(-1);
         t.mutable_created_at()->set_seconds(1700000000);
         t.mutable_created_at()->set_nanos(5);
         t.mutable_meta_info();
       }),
       R"({"id":{"id":"t-1"},"src":{"location_type":2,"value":"/data/a b.mkv"},)"
       R"("dst":{"value":"https://x.example/?a\u003cb\u0026c\u003ed"},"file_name":"a b.mkv","status":2,"size":0,)"
       R"("info":{"total":9007199254740993,"speed":-1},"created_at":{"seconds":1700000000,"nanos":5},"meta_info":{}})"},
      {"uint64 extremes and a map sorted by key text", make<sys::AppStorageUsage>([](sys::AppStorageUsage& u) {
         u.set_pkg(std::numeric_limits<std::uint64_t>::max());
         u.set_cache(1);
         (*u.mutable_userdata())["b"] = 2;
         (*u.mutable_userdata())["a"] = 0;
         (*u.mutable_userdata())["10"] = 1;
         (*u.mutable_userdata())["9"] = 3;
         u.set_image(7);
       }),
       R"({"pkg":18446744073709551615,"cache":1,"userdata":{"10":1,"9":3,"a":0,"b":2},"image":7})"},
      {"uint32, negative int64 and a text map", make<common::GetUserMediaMetaResponse>([](auto& r) {
         r.set_mime_type("image/jpeg");
         r.set_width(4000);
         r.set_datetime(-5);
         (*r.mutable_exifdata())["Model"] = "X";
         (*r.mutable_exifdata())["Make"] = "Y";
       }),
       R"({"mime_type":"image/jpeg","width":4000,"datetime":-5,"exifData":{"Make":"Y","Model":"X"}})"},
      {"floats, int32 and a list of records", make<common::TaskProgressInfo>([](common::TaskProgressInfo& p) {
         p.set_code(-3);
         p.set_msg("ok");
         p.set_elapsed_time(1e-7f);
         p.set_eta(std::numeric_limits<std::int32_t>::max());
         p.set_speed(0.1f);
         auto* f = p.add_transferring();
         f->set_name("f");
         f->set_percentage(50);
         f->set_speed_avg(2.5f);
         p.add_transferring();
       }),
       R"({"code":-3,"msg":"ok","elapsed_time":1e-7,"eta":2147483647,"speed":0.1,)"
       R"("transferring":[{"name":"f","percentage":50,"speed_avg":2.5},{}]})"},
      {"oneof member", make<common::UmountFilesystemRequest>([](auto& r) { r.set_mountpoint("/mnt/usb"); }),
       R"({"Target":{"Mountpoint":"/mnt/usb"}})"},
      {"oneof member holding empty text", make<common::UmountFilesystemRequest>([](auto& r) { r.set_uuid(""); }),
       R"({"Target":{"Uuid":""}})"},
      {"oneof unset", make<common::UmountFilesystemRequest>([](auto&) {}), R"({"Target":null})"},
      {"bytes, bools, empty timestamp, optional text at zero", make<common::WalkDirReply>([](auto& r) {
         r.set_path("/a");
         r.set_isdir(true);
         r.mutable_mtime();
         r.set_diffinfo(std::string("\x00\xff", 2));
         r.set_symlinkdst("");
       }),
       R"({"path":"/a","isDir":true,"mtime":{},"diffInfo":"AP8=","symlinkDst":""})"},
      {"optional bytes holding nothing", make<common::WalkDirReply>([](auto& r) { r.set_diffinfo(""); }), "{}",
       false},
      {"undeclared enumeration number", make<common::FileLocation>([](auto& l) {
         l.set_location_type(static_cast<common::FileLocation::FileLocationType>(1));
       }),
       R"({"location_type":1})"},
      {"list of enumerations and optional ones at zero", make<common::TaskQueueQueryReq>([](auto& q) {
         q.mutable_id()->set_id("q");
         q.mutable_id()->set_uid("");
         q.add_status(common::Failed);
         q.add_status(common::Pending);
         q.add_status(common::All);
         q.set_order(common::ASC);
       }),
       R"({"id":{"id":"q","uid":""},"status":[4,0,6],"order":0})"},
      {"keys in declaration order", make<sys::NetworkDeviceStatusInfo>([](auto& n) {
         n.set_hasinternet(true);
         n.set_wireddevice(sys::NetworkDeviceStatusConnected);
         n.set_link_speed(1000);
         n.mutable_info()->set_ssid("home");
         n.mutable_info()->set_frequency(5180);
         n.mutable_info()->set_signal(-40);
       }),
       R"({"hasInternet":true,"WiredDevice":3,"link_speed":1000,"info":{"ssid":"home","signal":-40,"frequency":5180}})"},
      {"map of records", make<sys::GetAppDownloadProgressResponse>([](auto& r) {
         (*r.mutable_progresses())["b"].set_current(1);
         (*r.mutable_progresses())["b"].set_total(2);
         (*r.mutable_progresses())["a"];
       }),
       R"({"progresses":{"a":{},"b":{"current":1,"total":2}}})"},
      {"application as the lab lists it", make<sys::AppInfo>([](sys::AppInfo& a) {
         a.set_appid("app");
         a.set_status(sys::Installed);
         a.set_version("1.0");
         a.mutable_download_progress()->set_current(5);
         a.set_builtin(false);
         a.add_unsupported_platforms("arm");
         a.set_multi_instance(true);
       }),
       R"({"appid":"app","status":4,"version":"1.0","download_progress":{"current":5},"builtin":false,)"
       R"("unsupported_platforms":["arm"],"multi_instance":true})"},
      {"optional bool false", make<common::EndDevice>([](auto& d) {
         d.set_unique_deivce_id("d1");
         d.mutable_binding_time()->set_seconds(1);
         d.set_is_wifi(false);
       }),
       R"({"unique_deivce_id":"d1","binding_time":{"seconds":1},"is_wifi":false})"},
      {"64-bit id above the 32-bit range", make<common::Msg>([](common::Msg& m) {
         m.set_id(4294967296);
         m.set_message_type(common::USER_NO_TRUSTDEVICE);
       }),
       R"({"id":4294967296,"message_type":7})"},
  };
  return kCases;
}

TEST_F(DefinitionFiles, EveryKindOfFieldThroughBinaryAndJson) {
  for (const auto& c : record_cases()) {
    SCOPED_TRACE(c.name);
    const auto original = c.make();

    std::unique_ptr<pb::Message> decoded(original->New());
    ASSERT_TRUE(decoded->ParseFromString(bytes_of(*original)));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *decoded)) << decoded->ShortDebugString();

    const auto text = qarn::json::encode(*original);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.json);

    std::unique_ptr<pb::Message> bound(original->New());
    const auto rc = qarn::sdk::bind(*text, *bound);
    ASSERT_TRUE(rc.has_value()) << rc.error().message();
    if (c.json_keeps_everything) {
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *bound)) << bound->ShortDebugString();
    }
  }
}

TEST_F(DefinitionFiles, EnumerationTextAndDescriptorPaths) {
  EXPECT_EQ(qarn::sdk::enum_text(common::ACCESS_ENDDEVICE), "ACCESS_ENDDEVICE");
  EXPECT_EQ(qarn::sdk::enum_text(static_cast<common::Permission>(3)), "3");
  EXPECT_EQ(qarn::sdk::enum_text(common::USER_NO_TRUSTDEVICE), "USER_NO_TRUSTDEVICE");
  EXPECT_EQ(qarn::sdk::enum_text(static_cast<common::FileLocation::FileLocationType>(1)), "1");
  EXPECT_EQ(qarn::sdk::enum_text(static_cast<common::MsgAction>(1)), "1");
  EXPECT_EQ(qarn::sdk::enum_text(common::NoAction), "NoAction");
  EXPECT_EQ(qarn::sdk::enum_text(common::UN_KNOWN), "UN_KNOWN");

  using Path = std::vector<int>;
  EXPECT_EQ(qarn::sdk::compressed_descriptor<common::DirTreeResponse::FileInfo>().path, (Path{2, 0}));
  EXPECT_EQ(qarn::sdk::compressed_descriptor<sys::NmcliCallRequest::Upload>().path, (Path{11, 0}));
  EXPECT_EQ(qarn::sdk::compressed_descriptor<common::TaskFolderReq>().path, (Path{19}));
  EXPECT_EQ(qarn::sdk::compressed_descriptor<common::MsgAction>().path, (Path{3}));
  EXPECT_EQ(qarn::sdk::compressed_descriptor<common::FileLocation::FileLocationType>().path, (Path{0, 0}));
  EXPECT_EQ(qarn::sdk::compressed_descriptor<sys::GetConnectivityReply::Connectivity>().path, (Path{10, 0}));
  // ConnectivityReply and GetConnectivityReply each own an enumeration of the same short name.
  EXPECT_NE(pb::GetEnumDescriptor<sys::ConnectivityReply::Connectivity>(),
            pb::GetEnumDescriptor<sys::GetConnectivityReply::Connectivity>());
}

// A DirMonitor on a unix socket that streams one reply per listed file, or fails after the first.
class DirMonitorServer final : public sys::DirMonitor::Service {
 public:
  grpc::Status FindNewStream(grpc::ServerContext*, const sys::DirMonitorFindNewRequest* request,
                             grpc::ServerWriter<sys::StreamDirMonitorFindNewResp>* out) override {
    const std::string names[] = {"a.txt", "b.txt", "c.txt"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (request->path() == "/broken" && i == 1) return {grpc::StatusCode::UNAVAILABLE, "disk went away"};
      sys::StreamDirMonitorFindNewResp reply;
      reply.add_files(request->path() + "/" + names[i]);
      reply.set_token(request->token() + static_cast<char>('0' + i));
      if (!out->Write(reply)) return {grpc::StatusCode::CANCELLED, "client left"};
    }
    return grpc::Status::OK;
  }
};

class DirMonitorStream : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = "unix:" + dir_ + "/dirmon.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    client_ = sys::DirMonitor::NewStub(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // Reads until the stream ends and returns the replies with the stream's final status.
  std::pair<std::vector<sys::StreamDirMonitorFindNewResp>, grpc::Status> find_new(const std::string& path) {
    sys::DirMonitorFindNewRequest request;
    request.set_path(path);
    request.set_token(std::string("t\0", 2));
    grpc::ClientContext context;
    auto reader = client_->FindNewStream(&context, request);
    std::vector<sys::StreamDirMonitorFindNewResp> replies;
    sys::StreamDirMonitorFindNewResp reply;
    while (reader->Read(&reply)) replies.push_back(reply);
    return {replies, reader->Finish()};
  }

  DirMonitorServer service_;
  testsupport::TempDir tmp_{"qarn-dirmon"};
  const std::string dir_ = tmp_.path().string();
  std::string address_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<sys::DirMonitor::Stub> client_;
};

TEST_F(DirMonitorStream, RepliesInOrderThenTheEnd) {
  auto [replies, status] = find_new("/data");
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(replies.size(), 3u);
  const char* expected[] = {"/data/a.txt", "/data/b.txt", "/data/c.txt"};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].files_size(), 1);
    EXPECT_EQ(replies[i].files(0), expected[i]);
    EXPECT_EQ(replies[i].token(), std::string("t\0", 2) + static_cast<char>('0' + i));
  }
}

TEST_F(DirMonitorStream, AFailedStreamEndsWithTheServersStatus) {
  auto [replies, status] = find_new("/broken");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].files(0), "/broken/a.txt");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "disk went away");
}

}  // namespace
