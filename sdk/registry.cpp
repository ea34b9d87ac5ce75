/*
 * Looks up a fixed list of definition files in protobuf's generated pool and tallies what their
 * descriptors declare. One guarded pass fills a shared vector of file descriptors, dropping paths
 * the build lacks. Both report functions trigger that pass themselves, then walk the vector and
 * add to a RegistryReport, going from file to record to enum. A partial build therefore gives
 * smaller figures, not an error.
 */
#include <array>
#include <mutex>

#include <google/protobuf/descriptor.pb.h>

#include "sdk/sdk.hpp"

namespace qarn::sdk {
namespace {

namespace pb = google::protobuf;

// Groups in this order, each by file name; an import of the same group goes before its importer.
constexpr std::array<std::string_view, 41> kDefinitionFiles = {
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

// These are built but not kept in registered, so the reports leave them out.
constexpr std::array<std::string_view, 3> kWellKnownFiles = {
    "google/protobuf/descriptor.proto",
    "google/protobuf/empty.proto",
    "google/protobuf/timestamp.proto",
};

std::once_flag registered_once;
std::vector<const pb::FileDescriptor*> registered;  // written once, under registered_once

// Builds the file's descriptors in the generated pool; null when this build lacks the file.
const pb::FileDescriptor* build(std::string_view path) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(std::string(path));
}

// The 1 is the enum's own name: an enum with three values adds 4 to full_names.
void count_enum(const pb::EnumDescriptor* e, RegistryReport& r) {
  ++r.enums;
  r.full_names += 1 + e->value_count();
}

void count_record(const pb::Descriptor* d, RegistryReport& r) {
  ++r.full_names;
  // A map field makes protoc nest an entry message, which has a full name but is not a record, so
  // it raises only full_names.
  if (!d->options().map_entry()) ++r.records;
  // The real count leaves out the one-member groups that protoc makes for proto3 optional fields.
  r.oneofs += d->real_oneof_decl_count();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->has_optional_keyword()) ++r.optional_fields;
    if (f->is_map()) ++r.map_fields;
  }
  for (int i = 0; i < d->enum_type_count(); ++i) count_enum(d->enum_type(i), r);
  // Recursion reaches any nesting depth, and each nested record adds its own enums and fields to
  // the same report.
  for (int i = 0; i < d->nested_type_count(); ++i) count_record(d->nested_type(i), r);
}

void count_file(const pb::FileDescriptor* file, RegistryReport& r) {
  r.files.push_back(file->name());
  for (int i = 0; i < file->message_type_count(); ++i) count_record(file->message_type(i), r);
  for (int i = 0; i < file->enum_type_count(); ++i) count_enum(file->enum_type(i), r);
  r.services += file->service_count();
  r.full_names += file->service_count();
  for (int i = 0; i < file->service_count(); ++i) r.methods += file->service(i)->method_count();
}

}  // namespace

std::span<const std::string_view> definition_files() { return kDefinitionFiles; }

void register_definitions() {
  // A concurrent caller waits here until the first pass ends, which is why the reports can read
  // registered without a lock.
  std::call_once(registered_once, [] {
    for (std::string_view path : kWellKnownFiles) build(path);
    for (std::string_view path : kDefinitionFiles) {
      // Building a file builds its imports first; a file already built is only looked up.
      if (const pb::FileDescriptor* file = build(path)) registered.push_back(file);
    }
  });
}

RegistryReport registry_report() {
  register_definitions();
  RegistryReport r;
  for (const pb::FileDescriptor* file : registered) count_file(file, r);
  return r;
}

RegistryReport file_report(std::string_view path) {
  register_definitions();
  RegistryReport r;
  for (const pb::FileDescriptor* file : registered) {
    // No match leaves the default report: zero counts and empty files.
    if (file->name() == path) count_file(file, r);
  }
  return r;
}

}  // namespace qarn::sdk
