// The local-device and base-OS definition files as the registry holds them: what each file
// declares, where numbering and declaration order part ways, and how their records travel.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "baseos/driver.pb.h"
#include "baseos/fault-fix.pb.h"
#include "baseos/kelvoserver.pb.h"
#include "baseos/osupgrader.pb.h"
#include "baseos/power.pb.h"
#include "localdevice/config.pb.h"
#include "localdevice/device.pb.h"
#include "localdevice/local-launch.pb.h"
#include "localdevice/network.pb.h"
#include "localdevice/permission.pb.h"
#include "localdevice/photo.pb.h"
#include "localdevice/remote-control.pb.h"
#include "localdevice/remote-input-method.pb.h"
#include "sdk/sdk.hpp"

namespace qarn::sdk {
namespace {

namespace pb = google::protobuf;
namespace ld = cloud::drowsel::apis::localdevice;
namespace daemon = cloud::drowsel::boxservice::daemon;
namespace sys = cloud::drowsel::apis::sys;

const std::string kLocal = "cloud.drowsel.apis.localdevice";
const std::string kDaemon = "cloud.drowsel.boxservice.daemon";
const std::string kSys = "cloud.drowsel.apis.sys";
const std::string kEmpty = "google/protobuf/empty.proto";
const std::string kTimestamp = "google/protobuf/timestamp.proto";

const pb::DescriptorPool& pool() { return *pb::DescriptorPool::generated_pool(); }

class LocalBaseOsDefinitions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { register_definitions(); }
};

const std::vector<std::string> kFiles = {
    "localdevice/client.proto",       "localdevice/cloud-driver.proto",  "localdevice/config.proto",
    "localdevice/contacts.proto",     "localdevice/device.proto",        "localdevice/dialog.proto",
    "localdevice/local-launch.proto", "localdevice/network.proto",       "localdevice/oneway-sync.proto",
    "localdevice/permission.proto",   "localdevice/photo.proto",         "localdevice/remote-control.proto",
    "localdevice/remote-input-method.proto",
    "baseos/driver.proto",            "baseos/fault-fix.proto",          "baseos/kelvoserver.proto",
    "baseos/osupgrader.proto",        "baseos/power.proto",
};

void each_record(const pb::Descriptor* d, const std::function<void(const pb::Descriptor*)>& fn) {
  fn(d);
  for (int i = 0; i < d->nested_type_count(); ++i) each_record(d->nested_type(i), fn);
}

void each_record(const std::function<void(const pb::Descriptor*)>& fn) {
  for (const std::string& path : kFiles) {
    const pb::FileDescriptor* file = pool().FindFileByName(path);
    if (!file) continue;
    for (int i = 0; i < file->message_type_count(); ++i) each_record(file->message_type(i), fn);
  }
}

TEST_F(LocalBaseOsDefinitions, CountsPerFile) {
  struct Case {
    std::string path;
    std::string package;
    std::vector<std::string> imports;
    int records;  // nested included, map entries not
    int maps;  // each with its entry record
    int enums;
    int services;
    int methods;
    int server_streams;
    int client_streams;
    int optional_fields;
    int enum_values;
  };
  const std::vector<Case> cases = {
      {"localdevice/client.proto", kLocal, {kEmpty}, 1, 0, 0, 1, 1, 0, 0, 0, 0},
      {"localdevice/cloud-driver.proto", kLocal, {}, 6, 0, 0, 1, 3, 0, 0, 0, 0},
      {"localdevice/config.proto", kLocal, {}, 4, 0, 0, 1, 2, 0, 0, 0, 0},
      {"localdevice/contacts.proto", kLocal, {kEmpty}, 11, 0, 0, 1, 5, 0, 0, 0, 0},
      {"localdevice/device.proto", kLocal, {kEmpty}, 1, 0, 0, 1, 1, 0, 0, 1, 0},
      {"localdevice/dialog.proto", kLocal, {kEmpty}, 7, 0, 1, 1, 4, 0, 0, 0, 2},
      {"localdevice/local-launch.proto", kLocal, {}, 9, 0, 3, 1, 5, 0, 0, 0, 10},
      {"localdevice/network.proto", kLocal, {kEmpty}, 1, 0, 1, 1, 1, 0, 0, 0, 9},
      {"localdevice/oneway-sync.proto", kLocal, {kEmpty, kTimestamp}, 4, 0, 1, 1, 3, 0, 0, 0, 5},
      {"localdevice/permission.proto", kLocal, {kEmpty, kTimestamp}, 5, 1, 1, 1, 4, 0, 0, 0, 9},
      {"localdevice/photo.proto", kLocal, {kTimestamp, kEmpty}, 17, 0, 2, 1, 10, 5, 0, 23, 14},
      {"localdevice/remote-control.proto", kLocal, {kEmpty, kTimestamp}, 39, 0, 5, 1, 52, 2, 2, 4, 43},
      {"localdevice/remote-input-method.proto", kLocal, {kEmpty}, 3, 0, 0, 1, 6, 2, 0, 0, 0},
      {"baseos/driver.proto", kDaemon, {kEmpty}, 6, 0, 1, 1, 6, 0, 0, 0, 4},
      {"baseos/fault-fix.proto", kDaemon, {kEmpty}, 3, 0, 1, 1, 2, 0, 0, 0, 5},
      {"baseos/kelvoserver.proto", kSys, {kTimestamp, kEmpty}, 30, 0, 4, 1, 20, 1, 0, 0, 10},
      {"baseos/osupgrader.proto", kDaemon, {kEmpty}, 3, 0, 1, 1, 4, 0, 0, 0, 6},
      {"baseos/power.proto", kDaemon, {kEmpty}, 1, 0, 1, 1, 1, 0, 0, 0, 3},
  };
  ASSERT_EQ(cases.size(), kFiles.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const pb::FileDescriptor* file = pool().FindFileByName(c.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    EXPECT_EQ(file->extension_count(), 0);

    RegistryReport r = file_report(c.path);
    EXPECT_EQ(r.files, std::vector<std::string>{c.path});
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.enums, c.enums);
    EXPECT_EQ(r.services, c.services);
    EXPECT_EQ(r.methods, c.methods);
    EXPECT_EQ(r.optional_fields, c.optional_fields);
    EXPECT_EQ(r.map_fields, c.maps);
    EXPECT_EQ(r.oneofs, 0);
    EXPECT_EQ(r.full_names, c.records + c.maps + c.enums + c.enum_values + c.services);

    int server_streams = 0, client_streams = 0;
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        server_streams += file->service(s)->method(m)->server_streaming();
        client_streams += file->service(s)->method(m)->client_streaming();
      }
    }
    EXPECT_EQ(server_streams, c.server_streams);
    EXPECT_EQ(client_streams, c.client_streams);
  }
}

std::string numbering(const pb::Descriptor* d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    if (i) out += ' ';
    out += d->field(i)->name() + "=" + std::to_string(d->field(i)->number());
  }
  return out;
}

TEST_F(LocalBaseOsDefinitions, FieldNumbersInDeclarationOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kLocal + ".SetUserConfigRequest", "boxId=1 userId=2 appId=5 configKey=3 configValue=4"},
      {kLocal + ".GetUserConfigRequest", "boxId=1 userId=2 appId=4 configKey=3"},
      {kLocal + ".PhotoMeta",
       "id=1 photo_url=2 thumbnail_url=3 width=4 height=5 album_ids=6 size=7 mime=8 file_name=10 "
       "creation_date=11 latitude=12 longitude=13 taken_date=14 modified_date=15"},
      {kLocal + ".DebugTestReply", "time=2 pulseaudio=3 top=4"},
      {kLocal + ".SetInputTextRequest", "text=2"},
      {kSys + ".RegisterBoxServiceRequest",
       "service_name=1 service_network=2 service_address=3 description=4 extra_info=6 require_dialer_role=7 "
       "require_trust_dev=8"},
      {kSys + ".QueryBoxServicePeerCredResponse",
       "uid=1 device_version=3 virtual_ip=4 peer_id=5 is_logined=6 is_trust_dev=7"},
      {kSys + ".Device", "peer_id=1 is_online=2 binding_time=6"},
      {kSys + ".ResetPasswordRequest", "uid=1 new_password=3"},
  };
  for (const auto& [name, want] : cases) {
    const pb::Descriptor* d = pool().FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(numbering(d), want) << name;
  }

  // Every other record of these files numbers its fields 1, 2, 3, ... in declaration order.
  std::set<std::string> gapped;
  for (const auto& c : cases) gapped.insert(c.first);
  each_record([&](const pb::Descriptor* d) {
    if (gapped.contains(d->full_name()) || d->options().map_entry()) return;
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_EQ(d->field(i)->number(), i + 1) << d->full_name() << "." << d->field(i)->name();
    }
  });
}

TEST_F(LocalBaseOsDefinitions, OnlyResetPasswordRequestReservesANumber) {
  std::map<std::string, std::vector<std::pair<int, int>>> reserved;
  each_record([&](const pb::Descriptor* d) {
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      reserved[d->full_name()].emplace_back(d->reserved_range(i)->start, d->reserved_range(i)->end);
    }
    EXPECT_EQ(d->reserved_name_count(), 0) << d->full_name();
  });
  const std::map<std::string, std::vector<std::pair<int, int>>> want = {
      {kSys + ".ResetPasswordRequest", {{2, 3}}},  // end exclusive: number 2 alone
  };
  EXPECT_EQ(reserved, want);

  // The common record of that name sends its old password under number 2: it stays an unknown
  // field here and goes out again unchanged (after the known fields, where it already stands).
  const std::string wire = std::string("\x0a\x01u\x1a\x01n\x12\x03old", 11);
  sys::ResetPasswordRequest r;
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_EQ(r.uid(), "u");
  EXPECT_EQ(r.new_password(), "n");
  EXPECT_EQ(r.SerializeAsString(), wire);
}

TEST_F(LocalBaseOsDefinitions, FieldsWithPresenceAndMaps) {
  std::set<std::string> optional, maps;
  each_record([&](const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->has_optional_keyword()) optional.insert(d->name() + "." + f->name());
      if (f->is_map()) {
        maps.insert(f->full_name() + " " + f->message_type()->map_key()->type_name() + " " +
                    f->message_type()->map_value()->type_name());
      }
    }
  });
  const std::set<std::string> want_optional = {
      "DeviceInfo.identityProvider",
      "PutPhotoRequest.file_name",
      "PutPhotoReply.total_size",
      "PutPhotoReply.fetched_size",
      "PutPhotoReply.photo_id",
      "ListPhotoMetasRequest.stype",
      "ListPhotoMetasRequest.page_num",
      "ListPhotoMetasRequest.page_size",
      "ListPhotoMetasRequest.is_filter_video",
      "ListPhotoMetasRequest.filter_by_modified_date",
      "ListAssetsRequest.is_filter_video",
      "ListAssetsRequest.sort_by",
      "ListAssetsRequest.start_date",
      "PhotoMeta.file_name",
      "PhotoMeta.creation_date",
      "PhotoMeta.latitude",
      "PhotoMeta.longitude",
      "PhotoMeta.taken_date",
      "PhotoMeta.modified_date",
      "ListAlbumsRequest.thumbnail_width",
      "ListAlbumsRequest.thumbnail_height",
      "ListAlbumsRequest.thumbnail_choose_way",
      "ListAssetStatsRequest.start_date",
      "ListAssetStatsReply.mime",
      "SendTouchpadEventRequest.position",
      "SinkRequest.sinkName",
      "SetSinkMuteRequest.sinkName",
      "ScreenLayer.custom_playload",
  };
  EXPECT_EQ(optional, want_optional);
  EXPECT_EQ(maps, std::set<std::string>{kLocal + ".ListPermissionsReply.result int32 bool"});
}

TEST_F(LocalBaseOsDefinitions, StreamsAndMethodOptions) {
  std::set<std::string> client_streams, server_streams, with_options;
  for (const std::string& path : kFiles) {
    const pb::FileDescriptor* file = pool().FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        const pb::MethodDescriptor* method = file->service(s)->method(m);
        std::string name = file->service(s)->name() + "." + method->name();
        if (method->client_streaming()) client_streams.insert(name);
        if (method->server_streaming()) server_streams.insert(name);
        if (method->options().ByteSizeLong() != 0) with_options.insert(name);
      }
    }
  }
  EXPECT_EQ(client_streams, (std::set<std::string>{"RemoteControl.MouseMoveStream", "RemoteControl.MouseWheelStream"}));
  EXPECT_EQ(server_streams, (std::set<std::string>{
                                "PhotoLibrary.PutPhoto", "PhotoLibrary.ListPhotoMetas", "PhotoLibrary.ListAssets",
                                "PhotoLibrary.ListAssetStats", "PhotoLibrary.ListAssetsByIds",
                                "RemoteControl.BleScanDevices", "RemoteControl.DebugTest", "Rim.ListenInputFocus",
                                "Rim.ListenInputBlur", "KelvoPortalSys.RegisterBoxService"}));
  EXPECT_EQ(with_options, std::set<std::string>{"PhotoLibrary.ListPhotoMetas"});
  EXPECT_TRUE(pool().FindMethodByName(kLocal + ".PhotoLibrary.ListPhotoMetas")->options().deprecated());
}

// Names that these files share with other packages, or within their own, resolve to the
// definitions of these files.
TEST_F(LocalBaseOsDefinitions, LookupsByFullName) {
  struct Case {
    std::string full_name;
    std::string file;
    std::string detail;
  };
  auto enum_detail = [](const pb::EnumDescriptor* e) {
    std::string out;
    for (int i = 0; i < e->value_count(); ++i) out += (i ? " " : "") + e->value(i)->name();
    return out;
  };
  auto method_detail = [](const pb::MethodDescriptor* m) {
    return m->input_type()->full_name() + " -> " + m->output_type()->full_name();
  };
  const std::vector<Case> cases = {
      {kLocal + ".Permission", "localdevice/permission.proto",
       "CLIPBOARD DEVICE_INFO OPEN_DIALOG OPEN_THIRD_PARTY_APP PIN_APP NETWORK_INFO PHOTO_LIBRARY DOCUMENT "
       "USER_CONFIG"},
      {kSys + ".Role", "baseos/kelvoserver.proto", "NORMAL ADMIN"},
      {kSys + ".RemoteSocksRequest.LocationType", "baseos/kelvoserver.proto", "Unkonwn Local Remote"},
      {kDaemon + ".DriverFanMode", "baseos/driver.proto", "manual thermal_cruise speed_cruise smart_fan"},
      {kLocal + ".OpenAppMethodReply.Mode", "localdevice/local-launch.proto", "All AllNot Browser Client"},
      {kLocal + ".PermissionManager.GetPermission", "localdevice/permission.proto",
       kLocal + ".PermissionRequest -> " + kLocal + ".PermissionReply"},
      {kLocal + ".NetworkManager.Query", "localdevice/network.proto",
       "google.protobuf.Empty -> " + kLocal + ".NetworkInformation"},
      {kDaemon + ".DriverService.GetInfo", "baseos/driver.proto",
       "google.protobuf.Empty -> " + kDaemon + ".DriverInfo"},
      {kDaemon + ".OSUpgraderService.GetInfo", "baseos/osupgrader.proto",
       "google.protobuf.Empty -> " + kDaemon + ".OSUpgraderInfo"},
      {kSys + ".KelvoPortalSys.QueryRole", "baseos/kelvoserver.proto",
       kSys + ".UserID -> " + kSys + ".QueryRoleReply"},
      {kLocal + ".RemoteControl.OpenApp", "localdevice/remote-control.proto",
       kLocal + ".OpenAppResquest -> google.protobuf.Empty"},
      {kLocal + ".LocalLaunchService.OpenUnsafeApp", "localdevice/local-launch.proto",
       kLocal + ".OpenUnsafeAppRequest -> " + kLocal + ".OpenAppReply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full_name);
    if (const pb::EnumDescriptor* e = pool().FindEnumTypeByName(c.full_name)) {
      EXPECT_EQ(e->file()->name(), c.file);
      EXPECT_EQ(enum_detail(e), c.detail);
    } else if (const pb::MethodDescriptor* m = pool().FindMethodByName(c.full_name)) {
      EXPECT_EQ(m->service()->file()->name(), c.file);
      EXPECT_EQ(method_detail(m), c.detail);
    } else {
      ADD_FAILURE() << "not in the registry";
    }
  }

  // Values of a top-level enumeration lie in the package's scope, nested ones in their record's.
  const std::vector<std::pair<std::string, int>> values = {
      {kDaemon + ".smart_fan", 4},
      {kSys + ".NORMAL_USER", 1},
      {kSys + ".ADMIN", 1},
      {kSys + ".ChangeTrustEndDeviceRequest.Del", 1},
      {kDaemon + ".OSUpgraderInfo.ERROR", 5},
      {kLocal + ".UnRef", 3},
  };
  for (const auto& [name, number] : values) {
    const pb::EnumValueDescriptor* v = pool().FindEnumValueByName(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v->number(), number) << name;
  }
}

TEST_F(LocalBaseOsDefinitions, EnumerationTexts) {
  EXPECT_EQ(enum_text(daemon::smart_fan), "smart_fan");
  EXPECT_EQ(enum_text(static_cast<daemon::DriverFanMode>(3)), "3");
  EXPECT_EQ(enum_text(ld::TOKEN_CREATE_DESC), "TOKEN_CREATE_DESC");
  EXPECT_EQ(enum_text(ld::OpenAppMethodReply::Client), "Client");
  EXPECT_EQ(enum_text(sys::RemoteSocksRequest::Unkonwn), "Unkonwn");
  ld::PhotoMetasSortType sort{};
  ASSERT_TRUE(ld::PhotoMetasSortType_Parse("TOKEN_CREATE_DESC", &sort));
  EXPECT_EQ(sort, 6);

  // An undeclared number survives a round trip.
  daemon::DriverSetFanRequest fan;
  ASSERT_TRUE(fan.ParseFromString(std::string("\x08\x03", 2)));
  EXPECT_EQ(enum_text(fan.fan_mode()), "3");
  EXPECT_EQ(fan.SerializeAsString(), std::string("\x08\x03", 2));
}

template <class M>
std::function<std::string()> encoded(std::function<void(M&)> fill) {
  return [fill] {
    M m;
    fill(m);
    return m.SerializeAsString();
  };
}

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST_F(LocalBaseOsDefinitions, WireForm) {
  struct Case {
    std::string name;
    std::function<std::string()> encode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"appId of SetUserConfigRequest is number 5",
       encoded<ld::SetUserConfigRequest>([](auto& m) { m.set_appid("a"); }), "2a 01 61"},
      {"appId of GetUserConfigRequest is number 4",
       encoded<ld::GetUserConfigRequest>([](auto& m) { m.set_appid("a"); }), "22 01 61"},
      {"configKey is number 3", encoded<ld::GetUserConfigRequest>([](auto& m) { m.set_configkey("k"); }),
       "1a 01 6b"},
      {"identityProvider set to empty text",
       encoded<ld::DeviceInfo>([](auto& m) { m.set_identityprovider(""); }), "2a 00"},
      {"network information at zero", encoded<ld::NetworkInformation>([](auto& m) {
         m.set_ctype(ld::Unknown);
         m.set_isonline(false);
       }),
       ""},
      {"repeated enumeration packed", encoded<ld::OpenUnsafeAppRequest>([](auto& m) {
         m.add_features(ld::OpenUnsafeAppRequest::InjectJS);
         m.add_features(ld::OpenUnsafeAppRequest::ReadCookie);
       }),
       "22 02 00 01"},
      {"map entry", encoded<ld::ListPermissionsReply>([](auto& m) { (*m.mutable_result())[6] = true; }),
       "0a 04 08 06 10 01"},
      {"PhotoMeta file_name is number 10", encoded<ld::PhotoMeta>([](auto& m) { m.set_file_name("f"); }),
       "52 01 66"},
      {"latitude set to 0 as a 32-bit float", encoded<ld::PhotoMeta>([](auto& m) { m.set_latitude(0); }),
       "65 00 00 00 00"},
      {"optional sort_by set to its first value",
       encoded<ld::ListAssetsRequest>([](auto& m) { m.set_sort_by(ld::ASSETS_CREATE_DATE_DESC); }), "18 00"},
      {"plain sort_by at its first value",
       encoded<ld::ListAssetStatsRequest>([](auto& m) { m.set_sort_by(ld::ASSETS_CREATE_DATE_DESC); }), ""},
      {"keyboard event at the first key and state", encoded<ld::SendKeyboardEventRequest>([](auto& m) {
         m.set_code(ld::KEY_HOME);
         m.set_state(ld::PRESS);
       }),
       ""},
      {"present position at (0, 0)",
       encoded<ld::SendTouchpadEventRequest>([](auto& m) { m.mutable_position(); }), "12 00"},
      {"sinkName set to empty text", encoded<ld::SinkRequest>([](auto& m) { m.set_sinkname(""); }), "0a 00"},
      {"custom layer with empty payload", encoded<ld::ScreenLayer>([](auto& m) {
         m.set_layer(ld::CUSTOM);
         m.set_custom_playload("");
       }),
       "08 02 12 00"},
      {"SetInputTextRequest text is number 2",
       encoded<ld::SetInputTextRequest>([](auto& m) { m.set_text("abc"); }), "12 03 61 62 63"},
      {"two keywords, two entries", encoded<ld::OcrActionClickRequest>([](auto& m) {
         m.add_keywords("a");
         m.add_keywords("b");
       }),
       "0a 01 61 0a 01 62"},
      {"pled packed", encoded<daemon::DriverPled>([](auto& m) {
         m.add_pled(1);
         m.add_pled(2);
       }),
       "0a 02 01 02"},
      {"pled of DriverStatus is number 11", encoded<daemon::DriverStatus>([](auto& m) {
         m.add_pled(1);
         m.add_pled(2);
       }),
       "5a 02 01 02"},
      {"shutdown with Poweroff",
       encoded<daemon::ShutdownRequest>([](auto& m) { m.set_action(daemon::ShutdownRequest::Poweroff); }), ""},
      {"shutdown with Reboot",
       encoded<daemon::ShutdownRequest>([](auto& m) { m.set_action(daemon::ShutdownRequest::Reboot); }), "08 01"},
      {"idle upgrader",
       encoded<daemon::OSUpgraderInfo>([](auto& m) { m.set_state(daemon::OSUpgraderInfo::IDLE); }), ""},
      {"negative log id as a plain 64-bit varint", encoded<daemon::UploadLogId>([](auto& m) { m.set_id(-1); }),
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"binding_time is number 6",
       encoded<sys::Device>([](auto& m) { m.mutable_binding_time()->set_seconds(1); }), "32 02 08 01"},
      {"require_trust_dev is number 8",
       encoded<sys::RegisterBoxServiceRequest>([](auto& m) { m.set_require_trust_dev(true); }), "40 01"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.encode()), c.want) << c.name;
}

template <class M>
std::function<std::string()> as_json(std::function<void(M&)> fill) {
  return [fill] {
    M m;
    fill(m);
    Result<std::string> text = json::encode(m);
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return text.value_or("");
  };
}

TEST_F(LocalBaseOsDefinitions, RecordJson) {
  struct Case {
    std::string name;
    std::function<std::string()> write;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"keys in declaration order, not number order", as_json<ld::SetUserConfigRequest>([](auto& m) {
         m.set_configvalue("v");
         m.set_configkey("k");
         m.set_appid("a");
         m.set_userid("u");
         m.set_boxid("b");
       }),
       R"({"boxId":"b","userId":"u","appId":"a","configKey":"k","configValue":"v"})"},
      {"upper-case names as declared, optional text set to empty", as_json<ld::DeviceInfo>([](auto& m) {
         m.set_os("linux");
         m.set_cpu("x86_64");
         m.set_identityprovider("");
       }),
       R"({"OS":"linux","CPU":"x86_64","identityProvider":""})"},
      {"optional float at zero, timestamp, 64-bit size", as_json<ld::PhotoMeta>([](auto& m) {
         m.set_latitude(0);
         m.mutable_creation_date()->set_seconds(1700000000);
         m.mutable_creation_date()->set_nanos(5);
         m.set_size(9007199254740993);
         m.set_id("p<1>");
       }),
       R"({"id":"p\u003c1\u003e","size":9007199254740993,"creation_date":{"seconds":1700000000,"nanos":5},"latitude":0})"},
      {"map keys in ascending text order", as_json<ld::ListPermissionsReply>([](auto& m) {
         (*m.mutable_result())[6] = true;
         (*m.mutable_result())[10] = false;
         (*m.mutable_result())[2] = true;
       }),
       R"({"result":{"10":false,"2":true,"6":true}})"},
      {"bytes as Base64", as_json<ld::RequestAuthTokenRequest>([](auto& m) {
         m.set_box_cert(std::string("\xff\x00\x01", 3));
         m.set_signature("ab");
       }),
       R"({"box_cert":"/wAB","signature":"YWI="})"},
      {"network information at zero", as_json<ld::NetworkInformation>([](auto&) {}), "{}"},
      {"records, lists and an enumeration as its number", as_json<daemon::DriverStatus>([](auto& m) {
         auto* core = m.add_core_temp();
         core->set_label("cpu");
         core->set_temp(51);
         m.set_fan_mode(daemon::smart_fan);
         m.add_pled(0);
         m.add_pled(2);
       }),
       R"({"core_temp":[{"label":"cpu","temp":51}],"fan_mode":4,"pled":[0,2]})"},
      {"undeclared enumeration number", as_json<daemon::DriverSetFanRequest>([](auto& m) {
         m.set_fan_mode(static_cast<daemon::DriverFanMode>(3));
       }),
       R"({"fan_mode":3})"},
      {"negative 64-bit integer", as_json<daemon::UploadLogId>([](auto& m) { m.set_id(-1); }), R"({"id":-1})"},
      {"nested enumeration at zero left out", as_json<daemon::OSUpgraderInfo>([](auto& m) {
         m.set_state(daemon::OSUpgraderInfo::IDLE);
         m.add_download_entries()->set_size(0);
       }),
       R"({"download_entries":[{}]})"},
      {"portal record with a timestamp", as_json<sys::Device>([](auto& m) {
         m.set_peer_id("peer");
         m.mutable_binding_time();
       }),
       R"({"peer_id":"peer","binding_time":{}})"},
      {"role ADMIN as 1", as_json<sys::ChangeRoleReqeust>([](auto& m) {
         m.set_uid("u");
         m.set_role(sys::ADMIN);
       }),
       R"({"uid":"u","role":1})"},
      {"role NORMAL left out", as_json<sys::CreateUserRequest>([](auto& m) {
         m.set_uid("u");
         m.set_role(sys::NORMAL);
       }),
       R"({"uid":"u"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

}  // namespace
}  // namespace qarn::sdk
