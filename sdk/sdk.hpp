#pragma once
// The platform API beside its generated records and clients.
//
// Records, enumerations and client stubs come from the definition files under proto/ and are
// included by path ("common/box.pb.h", "sys/hal.grpc.pb.h"). This header adds what the system
// needs on top of them: registration of the definition files at start, the compressed descriptor
// of a record or enumeration, an enumeration's text, the record JSON of the lab's answers, the
// binding of request bodies into records, and the text of a failed call.
//
// Threads: register_definitions() runs once before anything else; everything else may be called
// from any thread (a record itself is not locked: one writer at a time).
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include "libs/errors/errors.hpp"
#include "libs/json/json.hpp"

namespace grpc {
class Status;
}

namespace qarn::sdk {

// ---- registry ----

// The 41 definition files in the order in which they are registered.
std::span<const std::string_view> definition_files();

// Registers the well-known files and then every definition file of definition_files() that this
// build holds, in that order; later calls do nothing. Call it first thing in main.
void register_definitions();

// What the registry holds of the definition files.
struct RegistryReport {
  std::vector<std::string> files;  // registered paths, in registration order
  int records = 0;                 // messages, nested ones included, map entries not
  int enums = 0;
  int services = 0;
  int methods = 0;
  int full_names = 0;  // messages (map entries too), enums, enum values and services
  int optional_fields = 0;
  int map_fields = 0;
  int oneofs = 0;  // declared groups; those that protoc makes for optional fields do not count
};
RegistryReport registry_report();
// The same for one registered file; all zero (and no files) when the file is not registered.
RegistryReport file_report(std::string_view path);

// ---- compressed descriptor ----

struct CompressedDescriptor {
  // Gzip of the file's serialized FileDescriptorProto with json names filled in; made once per
  // file and kept for the whole run.
  std::string_view gzip;
  // Top-level: the position among the file's messages (enums); nested: the outer record's path
  // followed by the position among its nested messages (enums).
  std::vector<int> path;
};
CompressedDescriptor compressed_descriptor(const google::protobuf::Descriptor* record);
CompressedDescriptor compressed_descriptor(const google::protobuf::EnumDescriptor* enumeration);

template <std::derived_from<google::protobuf::Message> M>
CompressedDescriptor compressed_descriptor() {
  return compressed_descriptor(M::descriptor());
}
template <class E>
  requires std::is_enum_v<E>
CompressedDescriptor compressed_descriptor() {
  return compressed_descriptor(google::protobuf::GetEnumDescriptor<E>());
}

// ---- enumerations ----

// The declared name of the value, or the number's decimal digits when no value has it.
std::string enum_text(const google::protobuf::EnumDescriptor* enumeration, int number);
template <class E>
  requires std::is_enum_v<E>
std::string enum_text(E value) {
  return enum_text(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// ---- record JSON ----

// A record as the lab answers it: declared names in declaration order, zero values left out
// (a set optional field is written even at zero), every integer and enumeration as a bare number,
// bytes as padded Base64, maps sorted by key text, the oneof group under its name in upper camel
// case. An absent record (nullptr) is null.
void write_json(json::Writer& w, const google::protobuf::Message& record);
template <std::derived_from<google::protobuf::Message> M>
void write_json(json::Writer& w, const M* record) {
  if (record) write_json(w, static_cast<const google::protobuf::Message&>(*record));
  else w.null();
}

// Reads a request body into the record: members match field names exactly, else without regard
// to letter case; unknown members are ignored; null leaves a field unset; numbers must fit the
// field; enumerations are taken only as numbers. An empty body fails with "EOF".
// Call it as sdk::bind: with a std::string body, an unqualified call also finds std::bind.
Result<void> bind(std::string_view body, google::protobuf::Message& record);

// ---- calls ----

// "rpc error: code = NotFound desc = no such disk"
std::string status_text(const grpc::Status& status);

}  // namespace qarn::sdk

// The JSON writer's own helpers (vectors, optionals, encode) find records through the Writer.
namespace qarn::json {
using sdk::write_json;
}
