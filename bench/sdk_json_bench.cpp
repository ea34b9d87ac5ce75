// The record JSON writer and binder against protobuf's MessageToJsonString and
// JsonStringToMessage, on the reply of the data-disk list with 100 disks.
#include <string>

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include "common/box.pb.h"
#include "sdk/sdk.hpp"

namespace {

namespace box = cloud::drowsel::apis::common;
namespace pbu = google::protobuf::util;
using Disk = box::ListAllDisksResponse::DiskDetail;

// Times four conversions of one fixed reply: message to JSON and JSON to message, each through the
// record code and through protobuf's utilities. The reply and its encoded text are built once, on
// first use, and shared, so both readers parse what the record encoder wrote. All four report
// throughput against the size of that one text, which keeps their rates comparable even where
// protobuf's own output has another length.
box::ListAllDisksResponse hundred_disks() {
  box::ListAllDisksResponse reply;
  for (int i = 0; i < 100; ++i) {
    Disk* d = reply.add_disks();
    // True for i = 0, 3, 6 up to 99, so 34 disks are system disks; is_data_disk below tests the
    // same remainder and must change with it.
    d->set_type(i % 3 == 0 ? Disk::System : Disk::Data);
    d->set_encrypted(i % 2 == 0);
    d->set_slot(i);
    d->set_model("WDC WD40EFZX-68AWUN0");
    // The last disk gives 1000000 + 99 * 7919 = 1783981, so the number keeps seven digits
    // throughout.
    d->set_serial("WD-WX" + std::to_string(1000000 + i * 7919));
    d->set_size(4000787030016 + i);
    d->set_free(1234567890123 - i);
    d->set_temperature(30 + i % 15);
    d->set_power_on_hours(10000 + i * 37);
    d->set_health(i % 10 == 0 ? Disk::Caution : Disk::Normal);
    d->set_health_reason(i % 10 == 0 ? "reallocated sectors: 8" : "");
    d->set_btrfs_profile("raid1");
    // The letters run out after 26 disks: disk 26 is /dev/sda again, so a path does not identify a
    // disk here.
    d->set_path("/dev/sd" + std::string(1, static_cast<char>('a' + i % 26)));
    d->set_status(Disk::READY);
    d->set_is_data_disk(i % 3 != 0);
    d->set_is_empty(i % 7 == 0);
  }
  return reply;
}

const box::ListAllDisksResponse& reply() {
  static const box::ListAllDisksResponse kDisks = hundred_disks();
  return kDisks;
}

const std::string& body() {
  static const std::string kText = qarn::json::encode(reply()).value();
  return kText;
}

void record_json_write(benchmark::State& state) {
  qarn::sdk::register_definitions();
  for (auto _ : state) {
    // finish() consumes the writer, so each pass needs a new one.
    qarn::json::Writer w;
    qarn::sdk::write_json(w, reply());
    auto text = std::move(w).finish();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(record_json_write);

void protobuf_message_to_json_string(benchmark::State& state) {
  pbu::JsonPrintOptions options;
  options.preserve_proto_field_names = true;  // as close to the record JSON as it goes
  options.always_print_enums_as_ints = true;
  for (auto _ : state) {
    std::string text;
    auto status = pbu::MessageToJsonString(reply(), &text, options);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(protobuf_message_to_json_string);

void record_bind(benchmark::State& state) {
  qarn::sdk::register_definitions();
  for (auto _ : state) {
    box::ListAllDisksResponse r;
    auto rc = qarn::sdk::bind(body(), r);
    if (!rc) state.SkipWithError(rc.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(record_bind);

void protobuf_json_string_to_message(benchmark::State& state) {
  pbu::JsonParseOptions options;
  // The text comes from the record encoder, so a name the message lacks is skipped instead of
  // failing the parse.
  options.ignore_unknown_fields = true;
  for (auto _ : state) {
    box::ListAllDisksResponse r;
    auto status = pbu::JsonStringToMessage(body(), &r, options);
    if (!status.ok()) state.SkipWithError(status.ToString().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(protobuf_json_string_to_message);

}  // namespace

BENCHMARK_MAIN();
