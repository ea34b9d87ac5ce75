/*
 * Checks both directions between protobuf records and JSON: json::encode for writing and sdk::bind
 * for reading. Most tests are tables. A write case fills a record and compares the exact text; a
 * bind case reads a body and compares the record written back through to_json, so the bind tables
 * also depend on the writing rules. Failure tables compare error messages, and the last test runs
 * both directions from several threads and compares the answers with those of a single thread.
 */
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/box.pb.h"
#include "record_shapes.pb.h"
#include "sdk/sdk.hpp"
#include "sys/hal.pb.h"

namespace qarn::sdk {
namespace {

namespace box = cloud::drowsel::apis::common;
namespace hal = cloud::drowsel::apis::sys;
namespace pb = google::protobuf;
using Disk = box::ListAllDisksResponse::DiskDetail;

// The error is read only when the expectation fails, because gtest evaluates the streamed part
// just then. A failed encode yields an empty text, which matches no expected JSON, so the calling
// test fails as well but runs on.
template <class T>
std::string to_json(const T& value) {
  Result<std::string> text = json::encode(value);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

struct WriteCase {
  std::string name;
  // Deferring the work behind a plain function hides the record type, so one table can mix
  // messages of different types.
  std::function<std::string()> write;
  std::string want;
};

// M has to be named by the caller, as it cannot be deduced from a lambda; naming it also gives the
// auto& lambdas their parameter type. The returned function owns a copy of fill and builds a fresh
// M on each call, so repeated or concurrent calls share no record.
template <class M>
std::function<std::string()> record(std::function<void(M&)> fill) {
  return [fill] {
    M m;
    fill(m);
    return to_json(m);
  };
}

TEST(RecordJson, Writes) {
  const std::vector<WriteCase> cases = {
      {"every field at zero", record<Disk>([](Disk&) {}), "{}"},
      {"reply without disks", record<box::ListAllDisksResponse>([](auto&) {}), "{}"},
      {"optional text set to empty is written",
       record<box::AddDataDiskRequest>([](auto& m) {
         // An optional field records that it was set apart from its value, so the empty password
         // is written while an unset one is not.
         m.set_id("x");
         m.set_password("");
       }),
       R"({"id":"x","password":""})"},
      {"optional text unset is left out", record<box::AddDataDiskRequest>([](auto& m) { m.set_id("x"); }),
       R"({"id":"x"})"},
      {"enumerations: 0 left out, others as numbers",
       record<Disk>([](Disk& d) {
         // Data is 2 and READY is 3, as the expected text shows; Normal is 0 and so loses its key.
         d.set_type(Disk::Data);
         d.set_health(Disk::Normal);
         d.set_status(Disk::READY);
       }),
       R"({"type":2,"status":3})"},
      {"undeclared enumeration value",
       record<hal::FanConfig>([](auto& m) { m.set_speedtype(static_cast<hal::FanConfig::SpeedType>(7)); }),
       R"({"speedType":7})"},
      {"declaration order, not number order",
       record<Disk>([](Disk& d) {
         // The setters run in an order different from the expected text, to show that the order of
         // assignment has no influence.
         d.set_is_empty(true);
         d.set_slot(3);
         d.set_encrypted(true);
         d.set_type(Disk::System);
       }),
       R"({"type":1,"encrypted":true,"slot":3,"is_empty":true})"},
      {"64-bit integers as bare numbers",
       record<box::BoxInfo>([](auto& m) {
         // Passing through a double would print 9007199254740992 here. The two limits below show
         // that signed and unsigned values each keep their full range.
         m.set_memory_total(9007199254740993);  // above 2^53: no double holds it
         m.set_fan_rpm(std::numeric_limits<std::int64_t>::min());
         m.set_disks_read_bytes(std::numeric_limits<std::uint64_t>::max());
       }),
       R"({"memory_total":9007199254740993,"fan_rpm":-9223372036854775808,)"
       R"("disks_read_bytes":18446744073709551615})"},
      {"float in its shortest form", record<box::BoxInfo>([](auto& m) { m.set_cpu_usage(0.1f); }),
       R"({"cpu_usage":0.1})"},
      {"negative zero float left out", record<box::BoxInfo>([](auto& m) { m.set_cpu_usage(-0.0f); }), "{}"},
      {"absent record left out", record<hal::GetFanConfigResp>([](auto& m) { m.set_fanrpm(900); }),
       R"({"fanRpm":900})"},
      {"present empty record", record<hal::GetFanConfigResp>([](auto& m) { m.mutable_config(); }),
       R"({"config":{}})"},
      {"timestamp as seconds and nanos, list elements at zero as {}",
       record<hal::ButtonEventQueue>([](auto& m) {
         // The first element has no nanos and the second no kind, so those keys are missing from
         // the text. The third is untouched and still holds its place as {}.
         auto* e = m.add_queue();
         e->set_kind(hal::ButtonEventQueue::BUTTON_CLICK);
         e->mutable_timestamp()->set_seconds(1700000000);
         m.add_queue()->mutable_timestamp()->set_nanos(5);
         m.add_queue();
       }),
       R"({"queue":[{"kind":2,"timestamp":{"seconds":1700000000}},{"timestamp":{"nanos":5}},{}]})"},
      {"oneof group without member is null",
       record<test::Shapes>([](auto& m) { m.set_ratio(1.5f); }), R"({"Target":null,"ratio":1.5})"},
      {"oneof member written even when empty", record<test::Shapes>([](auto& m) { m.set_uuid(""); }),
       R"({"Target":{"Uuid":""}})"},
      {"oneof record member", record<test::Shapes>([](auto& m) { m.mutable_inner_target(); }),
       R"({"Target":{"InnerTarget":{}}})"},
      {"maps sorted by key text, zero values kept",
       record<test::Shapes>([](auto& m) {
         (*m.mutable_counts())["b"] = 0;
         (*m.mutable_counts())["a"] = 1;
         (*m.mutable_counts())["10"] = 2;
         (*m.mutable_flags())[9] = false;
         (*m.mutable_flags())[10] = true;
         (*m.mutable_flags())[-1] = true;
         (*m.mutable_inners())["x"].set_n(0);
       }),
       R"({"counts":{"10":2,"a":1,"b":0},"Target":null,"flags":{"-1":true,"10":true,"9":false},)"
       R"("inners":{"x":{}}})"},
      {"bytes as padded Base64; optional bytes set but empty left out",
       record<test::Shapes>([](auto& m) {
         // The length is passed because the literal starts with a zero byte, at which a plain C
         // string would end. The first three bytes encode as AP8Q, and the last one, 7f, as fw==.
         m.set_blob(std::string("\x00\xff\x10\x7f", 4));
         m.set_optional_blob("");
       }),
       R"({"Target":null,"blob":"AP8Qfw=="})"},
      {"optional number and record set at zero are written",
       record<test::Shapes>([](auto& m) {
         // Zero is kept for three different reasons: the count and the inner record are marked as
         // present, and list elements are never dropped. An empty optional blob, as in the case
         // before, is the exception to the presence rule.
         m.set_optional_count(0);
         m.mutable_maybe_inner();
         m.add_numbers(0);
         m.add_numbers(-2);
         m.add_names("");
       }),
       R"({"Target":null,"optional_count":0,"numbers":[0,-2],"maybe_inner":{},"names":[""]})"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const WriteCase& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

// A null pointer has no key to leave out, so it is written as null, both alone and inside a list,
// where dropping it would shift the later elements. An absent record field, by contrast,
// disappears together with its key.
TEST(RecordJson, AbsentRecordIsNullAsAnswerAndListElement) {
  const hal::FanConfig* absent = nullptr;
  EXPECT_EQ(to_json(absent), "null");

  hal::FanConfig smart;
  smart.set_speedtype(hal::FanConfig::SMART);
  std::vector<const hal::FanConfig*> list = {&smart, nullptr};
  EXPECT_EQ(to_json(list), R"([{"speedType":2},null])");
}

// JSON has no form for NaN. It is not equal to zero, so it is not left out as a plain zero would
// be, and the failure must show in the encode result.
TEST(RecordJson, NonFiniteFloatFailsTheAnswer) {
  box::BoxInfo info;
  info.set_cpu_usage(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(json::encode(info).has_value());
}

// ---- binding ----

struct BindCase {
  std::string name;
  std::string body;
  std::string want;  // the bound record written back as JSON
};

// Each case binds into a fresh M. ASSERT_TRUE returns from this helper only: the other cases of
// the same call are skipped, but the calling test goes on. Since the comparison is made on written
// text, a plain field bound to zero looks the same as one that was not bound.
template <class M>
void expect_binds(const std::vector<BindCase>& cases) {
  for (const BindCase& c : cases) {
    M m;
    Result<void> rc = sdk::bind(c.body, m);
    ASSERT_TRUE(rc.has_value()) << c.name << ": " << rc.error().message();
    EXPECT_EQ(to_json(m), c.want) << c.name;
  }
}

// Names that differ only in case mean the same field, and members take effect in body order. So
// "password" followed by "Password":null first sets the field and then clears it, which leaves {}.
TEST(RecordBind, AddDataDiskRequest) {
  expect_binds<box::AddDataDiskRequest>({
      {"member names without regard to case", R"({"ID":"x","PassWord":"p"})", R"({"id":"x","password":"p"})"},
      {"unknown members ignored", R"({"id":"x","extra":{"deep":[1,"two",null]},"more":1})", R"({"id":"x"})"},
      {"empty optional text is set", R"({"id":"x","password":""})", R"({"id":"x","password":""})"},
      {"null leaves the optional unset", R"({"id":"x","password":null})", R"({"id":"x"})"},
      {"null after a value unsets it", R"({"password":"p","Password":null})", "{}"},
      {"a later member of the same name wins", R"({"id":"a","Id":"b"})", R"({"id":"b"})"},
      {"null body binds nothing", "null", "{}"},
  });
}

TEST(RecordBind, RemoveRequestTakesUpperCaseID) {
  box::RemoveDataDiskRequest m;
  ASSERT_TRUE(sdk::bind(R"({"ID":"disk-1"})", m).has_value());
  // Reads the field directly, so this check does not depend on the writer.
  EXPECT_EQ(m.id(), "disk-1");
}

// Looks at the presence flag itself. The same record is bound twice: null leaves the password
// unset, then an empty string must turn its presence on.
TEST(RecordBind, OptionalPresence) {
  box::AddDataDiskRequest m;
  ASSERT_TRUE(sdk::bind(R"({"id":"x","password":null})", m).has_value());
  EXPECT_FALSE(m.has_password());
  ASSERT_TRUE(sdk::bind(R"({"password":""})", m).has_value());
  EXPECT_TRUE(m.has_password());
}

// 4294967295 is 2^32-1, the top of uint32. Enumerations accept numbers that have no declared name,
// negative ones included, and these must come back unchanged.
TEST(RecordBind, NumbersAndEnumerations) {
  expect_binds<hal::FanConfig>({
      {"case-insensitive keys", R"({"PERCENTAGE":40,"speedtype":1})", R"({"percentage":40,"speedType":1})"},
      {"largest uint32", R"({"percentage":4294967295})", R"({"percentage":4294967295})"},
      {"undeclared enumeration number", R"({"speedType":7})", R"({"speedType":7})"},
      {"negative enumeration number", R"({"speedType":-3})", R"({"speedType":-3})"},
  });
  // Read as a double, 9223372036854775807 would round up to 2^63, which no int64 holds, so the
  // digits must be parsed as an integer.
  expect_binds<Disk>({
      {"64-bit extremes", R"({"size":9223372036854775807,"free":-9223372036854775808})",
       R"({"size":9223372036854775807,"free":-9223372036854775808})"},
  });
  // A float field takes whole numbers, fractions and exponents alike: 2.5e-1 comes back as 0.25.
  // The expected keys follow declaration order, which is why cpu_cores comes before cpu_usage
  // although the body gives them the other way round.
  expect_binds<box::BoxInfo>({
      {"uint64 maximum", R"({"disks_read_bytes":18446744073709551615})",
       R"({"disks_read_bytes":18446744073709551615})"},
      {"float from an integer and a fraction", R"({"cpu_usage":2,"cpu_cores":4})",
       R"({"cpu_cores":4,"cpu_usage":2})"},
      {"float with exponent", R"({"cpu_usage":2.5e-1})", R"({"cpu_usage":0.25})"},
  });
}

// In these cases each offending byte gives one U+FFFD rather than one per broken sequence: ed a0
// 80 gives three and the cut-off e2 82 gives two. The last case is valid UTF-8 and must pass
// unchanged. Literals such as "a\xff" "b" are split because a hex escape would otherwise swallow
// the b as another digit.
TEST(RecordBind, InvalidUtf8BecomesReplacementCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate's encoding
      {"\xc0\xaf", "\uFFFD\uFFFD"},              // overlong "/"
      {"\xe2\x82", "\uFFFD\uFFFD"},              // cut short
      {"\xf0\x9f\x98\x80 \xc3\xa9", "\xf0\x9f\x98\x80 \xc3\xa9"},
  };
  for (const auto& [given, want] : cases) {
    box::RemoveDataDiskRequest m;
    // The raw bytes are pasted between the quotes unescaped, which works because no case contains
    // a quote or a backslash.
    ASSERT_TRUE(sdk::bind("{\"id\":\"" + given + "\"}", m).has_value());
    EXPECT_EQ(m.id(), want);
  }
}

// For a record field, {} makes it present and null leaves it absent. In a list, null becomes an
// empty record, so the number of elements and their positions are kept. An empty list cannot be
// told from a missing one, so "groups" vanishes from the text.
TEST(RecordBind, NestedAndRepeated) {
  expect_binds<hal::SetFanConfigReq>({
      {"nested record", R"({"config":{"speedType":2}})", R"({"config":{"speedType":2}})"},
      {"empty nested record is present", R"({"config":{}})", R"({"config":{}})"},
      {"null nested record stays absent", R"({"config":null})", "{}"},
  });
  expect_binds<box::DisksInfo>({
      {"list of records, null element as an empty one", R"({"disks":[{"slot":1},null],"groups":[]})",
       R"({"disks":[{"slot":1},{}]})"},
  });
  expect_binds<hal::ButtonEventQueue>({
      {"timestamp", R"({"queue":[{"timestamp":{"seconds":12,"nanos":3}}]})",
       R"({"queue":[{"timestamp":{"seconds":12,"nanos":3}}]})"},
  });
}

TEST(RecordBind, ShapesRoundTrip) {
  // Fills maps, a oneof member, bytes, lists and optional fields, including some that are present
  // but zero or empty, since those are the easiest to lose on the way through text.
  test::Shapes m;
  (*m.mutable_counts())["a"] = 3;
  (*m.mutable_flags())[-7] = true;
  (*m.mutable_inners())["k"].set_n(4);
  m.set_mountpoint("/mnt/x");
  m.set_blob(std::string("\x00\x01\xfe", 3));
  m.set_optional_count(0);
  m.add_numbers(5);
  // 0.3 has no exact binary form; the round trip holds only if the text written for the float
  // reads back as that same float.
  m.set_ratio(0.3f);
  m.mutable_maybe_inner();
  m.add_names("n");

  test::Shapes back;
  std::string text = to_json(m);
  Result<void> rc = sdk::bind(text, back);
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  // The comparison covers presence as well as values: an optional count that came back unset
  // instead of 0 would make the records unequal.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(m, back)) << text << "\n" << back.ShortDebugString();
}

// A null map value still creates its entry, with the value zero. A oneof holds one member at a
// time, so when a group object names two, the later one remains. The blob's double backslashes put
// JSON escapes into the body, so the decoder sees a real carriage return and line feed, and skips
// them. A number too small for a double, such as 1e-400, becomes 0 and is then left out on
// writing; a number too large is an error.
TEST(RecordBind, Shapes) {
  expect_binds<test::Shapes>({
      {"map keys parsed by key type", R"({"flags":{"10":true,"-2":false},"counts":{"x":null}})",
       R"({"counts":{"x":0},"Target":null,"flags":{"-2":false,"10":true}})"},
      {"oneof member by its group", R"({"target":{"uuid":"u"}})", R"({"Target":{"Uuid":"u"}})"},
      {"oneof null", R"({"Target":null})", R"({"Target":null})"},
      {"a later member replaces the first", R"({"Target":{"Uuid":"u","Mountpoint":"m"}})",
       R"({"Target":{"Mountpoint":"m"}})"},
      {"Base64 with line breaks", "{\"blob\":\"AP8\\r\\nQfw==\"}", R"({"Target":null,"blob":"AP8Qfw=="})"},
      {"null list", R"({"numbers":null})", R"({"Target":null})"},
      {"double at the ends of its range", R"({"weight":1.7976931348623157e308,"ratio":-3.4028235e38})",
       R"({"Target":null,"ratio":-3.4028235e+38,"weight":1.7976931348623157e+308})"},
      {"below the smallest double is 0", R"({"weight":1e-400})", R"({"Target":null})"},
  });
}

TEST(RecordBind, Failures) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the error text, or a part of it ("..." prefix)
  };
  // A uint32 field takes plain digits within range: 40.0, 1e2 and -0.0 are refused although their
  // values are whole. The message repeats the number as the body spells it, so 1e2 is not turned
  // into 100. The limits are tested one step outside: 4294967296 is 2^32, and 2147483648 is one
  // above the largest int32.
  const std::vector<Case> cases = {
      {"empty body", "", "EOF"},
      {"blank body", " \n", "EOF"},
      {"enumeration as its name", R"({"speedType":"SMART"})",
       "json: cannot unmarshal string into field FanConfig.speedType of type cloud.drowsel.apis.sys.FanConfig.SpeedType"},
      {"negative uint32", R"({"percentage":-1})",
       "json: cannot unmarshal number -1 into field FanConfig.percentage of type uint32"},
      {"fraction", R"({"percentage":1.5})",
       "json: cannot unmarshal number 1.5 into field FanConfig.percentage of type uint32"},
      {"exponent", R"({"percentage":1e2})",
       "json: cannot unmarshal number 1e2 into field FanConfig.percentage of type uint32"},
      {"above uint32", R"({"percentage":4294967296})",
       "json: cannot unmarshal number 4294967296 into field FanConfig.percentage of type uint32"},
      {"above uint32 with an exponent", R"({"percentage":4.294967296E9})",
       "json: cannot unmarshal number 4.294967296E9 into field FanConfig.percentage of type uint32"},
      {"beyond double", R"({"percentage":1e400})",
       "json: cannot unmarshal number 1e400 into field FanConfig.percentage of type uint32"},
      {"beyond double, negative", R"({"percentage":-1e400})",
       "json: cannot unmarshal number -1e400 into field FanConfig.percentage of type uint32"},
      {"beyond uint64", R"({"percentage":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field FanConfig.percentage of type uint32"},
      {"negative zero", R"({"percentage":-0.0})",
       "json: cannot unmarshal number -0.0 into field FanConfig.percentage of type uint32"},
      {"whole number with a fraction part", R"({"percentage":40.0})",
       "json: cannot unmarshal number 40.0 into field FanConfig.percentage of type uint32"},
      {"enumeration above int32", R"({"speedType":2147483648})",
       "json: cannot unmarshal number 2147483648 into field FanConfig.speedType of type "
       "cloud.drowsel.apis.sys.FanConfig.SpeedType"},
      {"number as text", R"({"percentage":"40"})",
       "json: cannot unmarshal string into field FanConfig.percentage of type uint32"},
      {"bool for a number", R"({"percentage":true})",
       "json: cannot unmarshal bool into field FanConfig.percentage of type uint32"},
      {"not an object", R"([{"percentage":1}])", "json: cannot unmarshal array into value of type FanConfig"},
  };
  for (const Case& c : cases) {
    hal::FanConfig m;
    Result<void> rc = sdk::bind(c.body, m);
    // ASSERT_FALSE ends the test at the first body that binds, before error() is read from a
    // result that has none.
    ASSERT_FALSE(rc.has_value()) << c.name;
    EXPECT_EQ(rc.error().message(), c.want) << c.name;
  }
}

// Error paths start at the outermost record and add a step for each field, and for a oneof both
// the group and the member: Shapes.Target.InnerTarget.n. List positions and map keys add no step.
// The type named is that of the value which failed: int32 for a bad element of numbers, but
// "repeated int32" when the whole list has the wrong form.
TEST(RecordBind, FailuresDeeperDown) {
  struct Case {
    std::function<Result<void>()> bind;
    std::string want;
  };
  // Each of these helpers fixes a record type and returns a function that owns its copy of the
  // body, because the parameter is gone once the helper returns. For Base64 the error carries a
  // byte offset instead of a field path: "A=P8" fails at 1, where the misplaced padding stands,
  // and "AP8" at 3, its end, where padding is due.
  auto shapes = [](std::string body) {
    return [body] {
      test::Shapes m;
      return sdk::bind(body, m);
    };
  };
  auto fan = [](std::string body) {
    return [body] {
      hal::SetFanConfigReq m;
      return sdk::bind(body, m);
    };
  };
  // Supplies a float field: 1e39 fits a double but exceeds the largest float, about 3.4e38, so the
  // range must be checked against the field's own type.
  auto box_info = [](std::string body) {
    return [body] {
      box::BoxInfo m;
      return sdk::bind(body, m);
    };
  };
  // Supplies signed integers one step out of range: 9223372036854775808 is 2^63, and -2147483649
  // is one below the smallest int32.
  auto disk = [](std::string body) {
    return [body] {
      Disk m;
      return sdk::bind(body, m);
    };
  };
  const std::vector<Case> cases = {
      {fan(R"({"config":{"speedType":"SMART"}})"),
       "json: cannot unmarshal string into field SetFanConfigReq.config.speedType of type "
       "cloud.drowsel.apis.sys.FanConfig.SpeedType"},
      {fan(R"({"config":[]})"),
       "json: cannot unmarshal array into field SetFanConfigReq.config of type cloud.drowsel.apis.sys.FanConfig"},
      {disk(R"({"size":9223372036854775808})"),
       "json: cannot unmarshal number 9223372036854775808 into field DiskDetail.size of type int64"},
      {disk(R"({"slot":-2147483649})"),
       "json: cannot unmarshal number -2147483649 into field DiskDetail.slot of type int32"},
      {disk(R"({"is_empty":1})"), "json: cannot unmarshal number 1 into field DiskDetail.is_empty of type bool"},
      {disk(R"({"model":false})"), "json: cannot unmarshal bool into field DiskDetail.model of type string"},
      {box_info(R"({"cpu_usage":1e39})"),
       "json: cannot unmarshal number 1e39 into field BoxInfo.cpu_usage of type float"},
      {box_info(R"({"cpu_usage":1e400})"),
       "json: cannot unmarshal number 1e400 into field BoxInfo.cpu_usage of type float"},
      {shapes(R"({"weight":1e400})"), "json: cannot unmarshal number 1e400 into field Shapes.weight of type double"},
      {shapes(R"({"weight":-1E+400})"),
       "json: cannot unmarshal number -1E+400 into field Shapes.weight of type double"},
      {shapes(R"({"numbers":[1,2.50]})"),
       "json: cannot unmarshal number 2.50 into field Shapes.numbers of type int32"},
      {shapes(R"({"counts":{"a":1,"b":-1.0}})"),
       "json: cannot unmarshal number -1.0 into field Shapes.counts of type uint64"},
      {shapes(R"({"Target":{"InnerTarget":{"n":0.5e1}}})"),
       "json: cannot unmarshal number 0.5e1 into field Shapes.Target.InnerTarget.n of type int32"},
      {box_info(R"({"cpu_usage":"1"})"), "json: cannot unmarshal string into field BoxInfo.cpu_usage of type float"},
      {shapes(R"({"numbers":{}})"), "json: cannot unmarshal object into field Shapes.numbers of type repeated int32"},
      {shapes(R"({"numbers":[1,"2"]})"),
       "json: cannot unmarshal string into field Shapes.numbers of type int32"},
      {shapes(R"({"flags":{"x":true}})"), "json: cannot unmarshal key \"x\" into field Shapes.flags of type int32"},
      {shapes(R"({"flags":[]})"),
       "json: cannot unmarshal array into field Shapes.flags of type map<int32, bool>"},
      {shapes(R"({"Target":{"Uuid":1}})"),
       "json: cannot unmarshal number 1 into field Shapes.Target.Uuid of type string"},
      {shapes(R"({"Target":"u"})"), "json: cannot unmarshal string into field Shapes.Target of type oneof target"},
      {shapes(R"({"blob":"AP8"})"), "illegal base64 data at input byte 3"},
      {shapes(R"({"blob":"A=P8"})"), "illegal base64 data at input byte 1"},
      {shapes(R"({"blob":"AP8Q!w=="})"), "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    Result<void> rc = c.bind();
    // These cases have no name, so the expected message identifies the one that bound by mistake.
    ASSERT_FALSE(rc.has_value()) << c.want;
    EXPECT_EQ(rc.error().message(), c.want);
  }
}

// The first body ends where a value is due, and the second has a key without quotes. One record
// serves both because only the failure is checked, not what the record holds afterwards.
TEST(RecordBind, MalformedJsonFails) {
  hal::FanConfig m;
  EXPECT_FALSE(sdk::bind(R"({"percentage":)", m).has_value());
  EXPECT_FALSE(sdk::bind(R"({percentage:1})", m).has_value());
}

// Records of three definition files first used from many threads at once, so that files' plans
// are added while other threads read theirs: every thread gets the answers one thread alone gets.
TEST(RecordJson, FirstUsesFromManyThreadsAgree) {
  const std::vector<std::function<std::string()>> uses = {
      record<Disk>([](Disk& d) {
        d.set_slot(3);
        d.set_model("m");
      }),
      record<hal::FanConfig>([](auto& m) { m.set_percentage(40); }),
      [] {
        test::Shapes m;
        (*m.mutable_inners())["k"].set_n(4);
        m.add_names("n");
        test::Shapes back;
        Result<void> rc = sdk::bind(to_json(m), back);
        // A bind error is returned as text, so a failure in only some threads shows up as a
        // difference in the comparison below.
        return rc ? to_json(back) : rc.error().message();
      },
  };
  constexpr std::size_t kThreads = 8;
  // Sized in full before any thread starts: each thread writes only to the strings of its own row,
  // so no lock is needed and nothing is reallocated meanwhile.
  std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(uses.size()));
  // Holds every thread until all eight have arrived, so that their first uses overlap instead of
  // running one after another.
  std::latch start(kThreads);
  {
    // The enclosing block matters: leaving it destroys the jthreads, which joins them, so got is
    // complete before it is read. The latch and got are declared outside and therefore outlive the
    // threads.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while threads are running; the rest can be
      // captured by reference.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread in its own order, so that every file is some thread's first.
        for (std::size_t i = 0; i < uses.size(); ++i) {
          // Rotates the order by thread number: thread 0 runs 0, 1, 2, thread 1 runs 1, 2, 0 and
          // thread 5 runs 2, 0, 1.
          std::size_t k = (t + i) % uses.size();
          got[t][k] = uses[k]();
        }
      });
    }
  }
  for (std::size_t k = 0; k < uses.size(); ++k) {
    // Computed only after the threads have finished. Running it earlier would already make the
    // first use of each record type and defeat the test.
    std::string alone = uses[k]();
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(got[t][k], alone) << "use " << k << ", thread " << t;
  }
}

}  // namespace
}  // namespace qarn::sdk
