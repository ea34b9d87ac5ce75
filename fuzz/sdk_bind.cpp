// A request body bound into a platform record (the fan setting, the data-disk requests, a record
// with floats and nested records, and one with every shape), then written back as the lab
// answers records. The first byte picks the record.
#include "common/box.pb.h"
#include "fuzz/support.hpp"
#include "libs/json/json.hpp"
#include "record_shapes.pb.h"
#include "sdk/sdk.hpp"
#include "sys/hal.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  if (size == 0) return 0;
  cloud::drowsel::apis::sys::FanConfig fan;
  cloud::drowsel::apis::common::AddDataDiskRequest add;
  cloud::drowsel::apis::common::RemoveDataDiskRequest remove;
  cloud::drowsel::apis::common::BoxInfo box;
  qarn::sdk::test::Shapes shapes;
  google::protobuf::Message* records[] = {&fan, &add, &remove, &box, &shapes};
  google::protobuf::Message& record = *records[data[0] % std::size(records)];
  if (!sdk::bind(fuzz::text(data + 1, size - 1), record)) return 0;
  json::Writer w;
  sdk::write_json(w, record);
  (void)std::move(w).finish();
  return 0;
}
