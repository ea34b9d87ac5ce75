/*
 * Checks the registry, the compressed descriptors and the text helpers against the definition
 * files linked into the test. The Registry tests share a fixture that registers the definitions,
 * then compare reports, method paths and index paths with values written out by hand or read from
 * protobuf's generated pool. The box, hal and version files are needed by name, while the rest may
 * be absent, so checks over the whole list adapt to what the pool holds. The closing tests cover
 * enum and status text and need no registration.
 */
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "common/box.pb.h"
#include "sdk/sdk.hpp"
#include "sys/hal.pb.h"
#include "sys/version.pb.h"

namespace qarn::sdk {
namespace {

namespace box = cloud::drowsel::apis::common;
namespace hal = cloud::drowsel::apis::sys;
namespace pb = google::protobuf;

class Registry : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Other suites in the same process may register too,
  // since repeated calls do nothing.
  static void SetUpTestSuite() { register_definitions(); }
};

TEST_F(Registry, OrderOfTheDefinitionFiles) {
  std::span<const std::string_view> files = definition_files();
  // A fatal check, because front() and back() below must not be called on an empty span.
  ASSERT_EQ(files.size(), 41u);
  // The set drops repeats, so a path listed twice would give a size below 41.
  EXPECT_EQ(std::set<std::string_view>(files.begin(), files.end()).size(), 41u);
  EXPECT_EQ(files.front(), "baseos/driver.proto");
  EXPECT_EQ(files.back(), "sys/version.proto");

  // Registered files keep that order, and every import of a definition file comes before its importer.
  RegistryReport report = registry_report();
  std::vector<std::string> expected;
  for (std::string_view path : files) {
    // The expected list comes from the pool and not from a constant, so the test also holds in a
    // build that links only some of the files.
    if (pb::DescriptorPool::generated_pool()->FindFileByName(std::string(path))) expected.emplace_back(path);
  }
  EXPECT_EQ(report.files, expected);
  for (std::size_t i = 0; i < report.files.size(); ++i) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(report.files[i]);
    for (int d = 0; d < file->dependency_count(); ++d) {
      std::string dep = file->dependency(d)->name();
      // The well-known files are built but not reported, so looking for them in report.files would
      // fail.
      if (dep.starts_with("google/protobuf/")) continue;
      auto at = std::find(report.files.begin(), report.files.end(), dep);
      // An import missing from the report fails as well: find then returns end(), whose offset is
      // the file count and so is not below i. The first file, at i = 0, can have no import besides
      // the well-known ones.
      EXPECT_LT(at - report.files.begin(), static_cast<std::ptrdiff_t>(i)) << dep << " before " << report.files[i];
    }
  }
}

TEST_F(Registry, CountsPerFile) {
  struct Case {
    std::string path;
    int records, enums, services, methods, full_names;
  };
  // full names: messages + enums + enum values + services
  const std::vector<Case> cases = {
      {"common/box.proto", 19, 8, 2, 12, 19 + 8 + 27 + 2},
      {"sys/hal.proto", 10, 2, 2, 9, 10 + 2 + 9 + 2},
      {"sys/version.proto", 1, 0, 1, 1, 1 + 0 + 0 + 1},
  };
  // The first term of each full_names sum equals records only because these files have no map
  // entries. For box that is 19 + 8 + 27 + 2 = 56. A map field added to one of them would raise
  // full_names by one more than records.
  for (const Case& c : cases) {
    RegistryReport r = file_report(c.path);
    EXPECT_EQ(r.files, std::vector<std::string>{c.path});
    EXPECT_EQ(r.records, c.records) << c.path;
    EXPECT_EQ(r.enums, c.enums) << c.path;
    EXPECT_EQ(r.services, c.services) << c.path;
    EXPECT_EQ(r.methods, c.methods) << c.path;
    EXPECT_EQ(r.full_names, c.full_names) << c.path;
  }
  RegistryReport b = file_report("common/box.proto");
  EXPECT_EQ(b.optional_fields, 1);
  EXPECT_EQ(b.map_fields, 0);
  // Stays 0 beside one optional field, because the group protoc makes for a proto3 optional is not
  // a declared oneof.
  EXPECT_EQ(b.oneofs, 0);
  EXPECT_TRUE(file_report("common/nothing.proto").files.empty());
}

// Adds up the single-file reports and compares them with the full one, so a file counted twice or
// skipped on either path shows up whichever files are linked.
TEST_F(Registry, TotalsAreTheSumOfTheFiles) {
  RegistryReport all = registry_report();
  RegistryReport sum;
  for (const std::string& path : all.files) {
    RegistryReport r = file_report(path);
    sum.records += r.records;
    sum.enums += r.enums;
    sum.services += r.services;
    sum.methods += r.methods;
    sum.full_names += r.full_names;
    sum.optional_fields += r.optional_fields;
    sum.map_fields += r.map_fields;
    sum.oneofs += r.oneofs;
  }
  EXPECT_EQ(all.records, sum.records);
  EXPECT_EQ(all.enums, sum.enums);
  EXPECT_EQ(all.services, sum.services);
  EXPECT_EQ(all.methods, sum.methods);
  EXPECT_EQ(all.full_names, sum.full_names);
  EXPECT_EQ(all.optional_fields, sum.optional_fields);
  EXPECT_EQ(all.map_fields, sum.map_fields);
  EXPECT_EQ(all.oneofs, sum.oneofs);
  // The fixed figures hold only when all 41 files are linked; a smaller build checks the sums
  // alone.
  if (all.files.size() == 41) {
    EXPECT_EQ(all.services, 45);
    EXPECT_EQ(all.methods, 278);
    EXPECT_EQ(all.full_names, 716);
    EXPECT_EQ(all.records, 353);
    EXPECT_EQ(all.optional_fields, 73);
    EXPECT_EQ(all.map_fields, 4);
    EXPECT_EQ(all.oneofs, 1);
  }
}

// Pins the wire contract of three files: each entry is the gRPC path, then the request type, then
// the response type. The vectors are compared in order, 12 + 9 + 1 = 22 entries, so moving a
// method inside its service fails the test just as renaming it does.
TEST_F(Registry, MethodPaths) {
  std::vector<std::string> paths;
  for (const char* name : {"common/box.proto", "sys/hal.proto", "sys/version.proto"}) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    // Stops the test here, since the loop below dereferences file.
    ASSERT_NE(file, nullptr) << name;
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const pb::MethodDescriptor* method = service->method(m);
        // service->full_name() includes the package, which makes this the path a gRPC client
        // sends, such as "/cloud.drowsel.apis.sys.VersionInfoService/Get".
        paths.push_back("/" + service->full_name() + "/" + method->name() + " " + method->input_type()->full_name() +
                        " " + method->output_type()->full_name());
      }
    }
  }
  const std::string common = "cloud.drowsel.apis.common.", sys = "cloud.drowsel.apis.sys.", empty = "google.protobuf.Empty";
  const std::vector<std::string> want = {
      "/" + common + "BoxService/QueryInfo " + empty + " " + common + "BoxInfo",
      "/" + common + "BoxService/ChangeDisplayName " + common + "ChangeDisplayNameRequest " + empty,
      "/" + common + "BoxService/ChangePowerLed " + common + "ChangePowerLedRequest " + empty,
      "/" + common + "BoxService/ChangeTimeZone " + common + "ChangeTimeZoneRequest " + empty,
      "/" + common + "BoxService/GetTimeZone " + empty + " " + common + "GetTimeZoneResponse",
      "/" + common + "BoxService/SetBootOption " + common + "BootOption " + empty,
      "/" + common + "BoxService/Shutdown " + common + "ShutdownRequest " + empty,
      "/" + common + "BoxService/QueryDisksInfo " + empty + " " + common + "DisksInfo",
      "/" + common + "BoxService/ChangeDataDisksPassword " + common + "ChangeDataDisksPasswordRequest " + common +
          "ChangeDataDisksPasswordResponse",
      "/" + common + "DataDiskService/AddDataDisk " + common + "AddDataDiskRequest " + common + "AddDataDiskResponse",
      "/" + common + "DataDiskService/RemoveDataDisk " + common + "RemoveDataDiskRequest " + common +
          "RemoveDataDiskResponse",
      "/" + common + "DataDiskService/ListAllDisks " + common + "ListAllDisksRequest " + common +
          "ListAllDisksResponse",
      "/" + sys + "HalService/SetPLed " + sys + "PLedState " + empty,
      "/" + sys + "HalService/GetPLed " + empty + " " + sys + "PLedState",
      "/" + sys + "HalService/SetSLed " + sys + "SLedState " + empty,
      "/" + sys + "HalService/GetButtonEventQueue " + empty + " " + sys + "ButtonEventQueue",
      "/" + sys + "HalService/GetFanRpm " + empty + " " + sys + "FanRpm",
      "/" + sys + "HalService/SetFanConfig " + sys + "SetFanConfigReq " + sys + "SetFanConfigResp",
      "/" + sys + "HalService/GetFanConfig " + sys + "GetFanConfigReq " + sys + "GetFanConfigResp",
      "/" + sys + "FanService/SetFanConfig " + sys + "SetFanConfigReq " + sys + "SetFanConfigResp",
      "/" + sys + "FanService/GetFanConfig " + sys + "GetFanConfigReq " + sys + "GetFanConfigResp",
      "/" + sys + "VersionInfoService/Get " + empty + " " + sys + "VersionInfo",
  };
  EXPECT_EQ(paths, want);
}

// ---- compressed descriptor ----

std::string gunzip(std::string_view data) {
  // Zeroed fields make zlib use its default allocator and start with no input.
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib accept only a gzip header, so a bare
  // zlib stream would fail here.
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  // zlib declares next_in without const but only reads through it, so the caller's bytes stay
  // unchanged.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    // Each round offers the whole buffer again, while next_in and avail_in carry on from where
    // inflate stopped.
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Only the filled part is appended: 10,000 bytes of output arrive as 4096, 4096 and 1808.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // Truncated input ends the loop too, because inflate reports Z_BUF_ERROR once it can make no
  // progress. This check then fails, and the partial output is still returned.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Starts from a nested and a top-level record of the same file, since the gzip belongs to the file
// and not to the record. The unpacked bytes must then match a descriptor proto built here.
TEST_F(Registry, DescriptorIsTheGzipOfTheFile) {
  CompressedDescriptor a = compressed_descriptor<box::ListAllDisksResponse::DiskDetail>();
  CompressedDescriptor b = compressed_descriptor<box::BoxInfo>();
  EXPECT_EQ(a.gzip, b.gzip);
  // Equal addresses, beyond equal bytes, show that the second call did not compress the file
  // again.
  EXPECT_EQ(a.gzip.data(), b.gzip.data());  // made once, kept

  pb::FileDescriptorProto got;
  ASSERT_TRUE(got.ParseFromString(gunzip(a.gzip)));
  pb::FileDescriptorProto want;
  box::BoxInfo::descriptor()->file()->CopyTo(&want);
  // CopyTo leaves json names out. This call only fills them into fields already present, so it has
  // to come second.
  box::BoxInfo::descriptor()->file()->CopyJsonNameTo(&want);
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(got.name(), "common/box.proto");
  // Message 1, nested 0 is DiskDetail, the same {1, 0} that IndexPaths expects; field(8) is its
  // ninth field by position, not by field number.
  EXPECT_EQ(got.message_type(1).nested_type(0).field(8).json_name(), "powerOnHours");
}

// Positions count from zero, and the last one is taken among enums when the type is an enum.
// Health at {1, 0, 2} is the third enum of the first record nested in the second message. The path
// alone does not tell the kinds apart: {0, 0} here is an enum, but a first nested record would
// have the same path.
TEST_F(Registry, IndexPaths) {
  struct Case {
    std::string name;
    CompressedDescriptor got;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"top-level record", compressed_descriptor<box::ListAllDisksRequest>(), {0}},
      {"nested record", compressed_descriptor<box::ListAllDisksResponse::DiskDetail>(), {1, 0}},
      {"later top-level record", compressed_descriptor<box::BoxInfo>(), {6}},
      {"last record", compressed_descriptor<box::ChangeDataDisksPasswordResponse>(), {17}},
      {"enum nested twice", compressed_descriptor<box::ListAllDisksResponse_DiskDetail_Health>(), {1, 0, 2}},
      {"enum of a top-level record", compressed_descriptor<box::DiskInfo_Health>(), {13, 1}},
      {"first enum", compressed_descriptor<hal::FanConfig_SpeedType>(), {0, 0}},
      {"nested record of hal", compressed_descriptor<hal::ButtonEventQueue::ButtonEvent>(), {7, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.path, c.want) << c.name;
}

// The Registry tests above ask for no compressed descriptor from the version file, so in a run in
// file order these threads compete to make its gzip.
TEST_F(Registry, ConcurrentFirstCallsShareOneGzip) {
  // Sized before the threads start and not resized later, so each thread can write its own element
  // without a lock.
  std::vector<const char*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes i while earlier threads may still be
    // running.
    threads.emplace_back([&seen, i] { seen[i] = compressed_descriptor<hal::VersionInfo>().gzip.data(); });
  }
  // All writes must be finished before seen is read below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const char*>(seen.begin(), seen.end()).size(), 1u);
  // Eight null pointers would also collapse to one set element, so the content is checked as well.
  EXPECT_FALSE(compressed_descriptor<hal::VersionInfo>().gzip.empty());
}

// ---- enumerations and call errors ----

TEST(EnumText, DeclaredNameOrDigits) {
  EXPECT_EQ(enum_text(hal::FanConfig::SMART), "SMART");
  EXPECT_EQ(enum_text(box::ListAllDisksResponse::DiskDetail::Unknown), "Unknown");
  EXPECT_EQ(enum_text(box::ShutdownRequest::Poweroff), "Poweroff");
  // Neither 7 nor -12 is declared. Proto3 fields can carry such numbers, so the text falls back to
  // digits and keeps the minus sign.
  EXPECT_EQ(enum_text(static_cast<hal::FanConfig::SpeedType>(7)), "7");
  EXPECT_EQ(enum_text(static_cast<hal::FanConfig::SpeedType>(-12)), "-12");
}

// Covers the 17 standard codes, 0 to 16. The expected names are not the C++ constants in another
// case: CANCELLED becomes "Canceled", with one l. OK gets the same error wording as the rest, so a
// caller must test for success before asking for the text.
TEST(StatusText, StandardCodeNames) {
  const std::vector<std::pair<grpc::StatusCode, std::string>> cases = {
      {grpc::OK, "OK"},
      {grpc::CANCELLED, "Canceled"},
      {grpc::UNKNOWN, "Unknown"},
      {grpc::INVALID_ARGUMENT, "InvalidArgument"},
      {grpc::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {grpc::NOT_FOUND, "NotFound"},
      {grpc::ALREADY_EXISTS, "AlreadyExists"},
      {grpc::PERMISSION_DENIED, "PermissionDenied"},
      {grpc::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {grpc::FAILED_PRECONDITION, "FailedPrecondition"},
      {grpc::ABORTED, "Aborted"},
      {grpc::OUT_OF_RANGE, "OutOfRange"},
      {grpc::UNIMPLEMENTED, "Unimplemented"},
      {grpc::INTERNAL, "Internal"},
      {grpc::UNAVAILABLE, "Unavailable"},
      {grpc::DATA_LOSS, "DataLoss"},
      {grpc::UNAUTHENTICATED, "Unauthenticated"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(status_text(grpc::Status(code, "no such disk")), "rpc error: code = " + name + " desc = no such disk");
  }
}

}  // namespace
}  // namespace qarn::sdk
