// The registry as a whole: all 41 definition files, once each and in their order, and the
// figures of the platform's data model over all of them.
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "sdk/sdk.hpp"

namespace qarn::sdk {
namespace {

namespace pb = google::protobuf;

// Base-OS, common, local-device, system; each group by file name, an import of the same group
// ahead of its importer ("common/security_context.proto").
const std::vector<std::string> kRegistrationOrder = {
    "baseos/driver.proto",
    "baseos/fault-fix.proto",
    "baseos/kelvoserver.proto",
    "baseos/osupgrader.proto",
    "baseos/power.proto",
    "common/apk_shell.proto",
    "common/box.proto",
    "common/browseronly.proto",
    "common/security_context.proto",
    "common/end_device.proto",
    "common/file_handler.proto",
    "common/filetrans.proto",
    "common/gateway.proto",
    "common/media_meta.proto",
    "common/message.proto",
    "common/peripheral_device.proto",
    "common/users.proto",
    "localdevice/client.proto",
    "localdevice/cloud-driver.proto",
    "localdevice/config.proto",
    "localdevice/contacts.proto",
    "localdevice/device.proto",
    "localdevice/dialog.proto",
    "localdevice/local-launch.proto",
    "localdevice/network.proto",
    "localdevice/oneway-sync.proto",
    "localdevice/permission.proto",
    "localdevice/photo.proto",
    "localdevice/remote-control.proto",
    "localdevice/remote-input-method.proto",
    "sys/btled.proto",
    "sys/btrfs.proto",
    "sys/devopt.proto",
    "sys/dirmon.proto",
    "sys/event.proto",
    "sys/hal.proto",
    "sys/ingress.proto",
    "sys/network_manager.proto",
    "sys/package_manager.proto",
    "sys/tvos.proto",
    "sys/version.proto",
};

// Registers before the first test, though registry_report() would do so as well; a second suite
// doing the same in one process is harmless.
class RegistryTotals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { register_definitions(); }
};

// The order is spelled out a second time in this file on purpose of comparison, so adding or
// moving a definition file means changing both lists.
TEST_F(RegistryTotals, EveryFileOnceInRegistrationOrder) {
  std::span<const std::string_view> listed = definition_files();
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()), kRegistrationOrder);
  // Reported files are those the build links, so this needs all 41 present, while the check above
  // looks only at the list of names.
  EXPECT_EQ(registry_report().files, kRegistrationOrder);
}

TEST_F(RegistryTotals, Figures) {
  RegistryReport r = registry_report();
  EXPECT_EQ(r.files.size(), 41u);
  EXPECT_EQ(r.services, 45);
  EXPECT_EQ(r.methods, 278);
  // The sum can be retraced from the other figures: 353 records, 4 map entries (one for each map
  // field) and 45 services make 402, which leaves 314 for enums and their values.
  EXPECT_EQ(r.full_names, 716);
  EXPECT_EQ(r.records, 353);
  EXPECT_EQ(r.optional_fields, 73);
  EXPECT_EQ(r.map_fields, 4);
  EXPECT_EQ(r.oneofs, 1);
}

// The same figures counted straight from the run time's descriptors, so that a slip in the
// registry's own counting does not hide a missing or extra definition.
TEST_F(RegistryTotals, FiguresFromTheDescriptors) {
  // A set, where the registry keeps a running sum. Both reach 716 only if no name is counted
  // twice.
  std::set<std::string> full_names;
  std::map<std::string, int> files_per_package;
  std::vector<std::string> oneofs, optional_bytes;
  int records = 0, services = 0, methods = 0, optional_fields = 0, map_fields = 0;

  std::function<void(const pb::EnumDescriptor*)> add_enum = [&](const pb::EnumDescriptor* e) {
    full_names.insert(e->full_name());
    // Protobuf scopes a value's full name beside its enum and not inside it, so the enum's own
    // name does not appear in it. Names within one scope must be unique, so values of sibling
    // enums do not collapse in the set.
    for (int i = 0; i < e->value_count(); ++i) full_names.insert(e->value(i)->full_name());
  };
  // Named as a std::function because the lambda calls itself, which an auto variable could not do.
  // The capture must be by reference, since add_record is not yet initialized when the lambda is
  // created.
  std::function<void(const pb::Descriptor*)> add_record = [&](const pb::Descriptor* d) {
    full_names.insert(d->full_name());
    // Map entries have already put their name into the set above; they are left out of the record
    // count alone.
    if (!d->options().map_entry()) ++records;
    // Protobuf places the groups made for optional fields after the declared ones, so indexes
    // below the real count reach just the declared groups.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) oneofs.push_back(d->oneof_decl(i)->full_name());
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->has_optional_keyword()) {
        ++optional_fields;
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) optional_bytes.push_back(f->full_name());
      }
      if (f->is_map()) ++map_fields;
    }
    for (int i = 0; i < d->enum_type_count(); ++i) add_enum(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) add_record(d->nested_type(i));
  };

  for (const std::string& path : kRegistrationOrder) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(path);
    if (!file) {
      // Records the failure and goes on, so one run names every missing file. The totals below
      // then fail too, as a consequence.
      ADD_FAILURE() << path << " is not in the registry";
      continue;
    }
    // Keyed by the declared package, which does not follow the directory: baseos/ and sys/ list 5
    // and 11 files, while the daemon and sys packages hold 4 and 12.
    ++files_per_package[file->package()];
    for (int i = 0; i < file->message_type_count(); ++i) add_record(file->message_type(i));
    for (int i = 0; i < file->enum_type_count(); ++i) add_enum(file->enum_type(i));
    for (int i = 0; i < file->service_count(); ++i) {
      full_names.insert(file->service(i)->full_name());
      ++services;
      methods += file->service(i)->method_count();
    }
  }

  // The counts add up to 41 (12 + 13 + 12 + 4). The parentheses around the map keep the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ(files_per_package, (std::map<std::string, int>{{"cloud.drowsel.apis.common", 12},
                                                           {"cloud.drowsel.apis.localdevice", 13},
                                                           {"cloud.drowsel.apis.sys", 12},
                                                           {"cloud.drowsel.boxservice.daemon", 4}}));
  EXPECT_EQ(full_names.size(), 716u);
  EXPECT_EQ(services, 45);
  EXPECT_EQ(methods, 278);
  EXPECT_EQ(records, 353);
  EXPECT_EQ(optional_fields, 73);
  EXPECT_EQ(optional_bytes.size(), 2u);
  EXPECT_EQ(map_fields, 4);
  // Comparing names and not just a count shows which group is declared, and would expose one made
  // for an optional field.
  EXPECT_EQ(oneofs, std::vector<std::string>{"cloud.drowsel.apis.common.UmountFilesystemRequest.target"});
}

}  // namespace
}  // namespace qarn::sdk
