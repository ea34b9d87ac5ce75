// The rules of the cleaner that need no disk: dates, usage reports, entry names, records.
#include <gtest/gtest.h>

#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/cleaner.hpp"
#include "backend/backuprestore/detail/parse.hpp"

namespace qarn::backuprestore {
namespace {

using namespace detail;

using namespace std::chrono;

// Pins down the parsers, record decoders and naming rules with fixed inputs, without touching a
// disk. Most tests are tables of input and expected result, and several compare the exact error
// text, so rewording a message breaks them. Expected times are built by this helper from calendar
// parts, independently of the parsers under test. JSON cases are first parsed to a value, then
// decoded together with their source text.
sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi);
}

// Besides good dates, the rows cover each range check at its edge: month 0 and 13, day 0, 29
// February in a leap and a common year, hour 24 and minute 60. The last three fix which element a
// malformed text is blamed on.
TEST(ParseBtrbkDate, Table) {
  struct Case {
    std::string_view text;
    // Empty means the text must be refused with the error below.
    std::optional<sys_seconds> when;
    std::string_view error;
  };
  const Case cases[] = {
      {"20240102T0304", utc(2024, 1, 2, 3, 4), ""},
      {"20240229T2359", utc(2024, 2, 29, 23, 59), ""},
      {"00010101T0000", utc(1, 1, 1, 0, 0), ""},
      {"2024-01-02", std::nullopt, "invalid time format, expected YYYYMMDDThhmm"},
      {"", std::nullopt, "invalid time format, expected YYYYMMDDThhmm"},
      {"20240102T03041", std::nullopt, "invalid time format, expected YYYYMMDDThhmm"},
      {"20241302T0304", std::nullopt, "parsing time \"20241302T0304\": month out of range"},
      {"20240002T0304", std::nullopt, "parsing time \"20240002T0304\": month out of range"},
      {"20230229T0304", std::nullopt, "parsing time \"20230229T0304\": day out of range"},
      {"20240100T0304", std::nullopt, "parsing time \"20240100T0304\": day out of range"},
      {"20240102T2400", std::nullopt, "parsing time \"20240102T2400\": hour out of range"},
      {"20240102T0360", std::nullopt, "parsing time \"20240102T0360\": minute out of range"},
      {"2024010xT0304", std::nullopt, "parsing time \"2024010xT0304\" as \"20060102T1504\": cannot parse \"0xT0304\" as \"02\""},
      {"20240102_0304", std::nullopt, "parsing time \"20240102_0304\" as \"20060102T1504\": cannot parse \"_0304\" as \"T\""},
      {"+0240102T0304", std::nullopt, "parsing time \"+0240102T0304\" as \"20060102T1504\": cannot parse \"+0240102T0304\" as \"2006\""},
  };
  for (const auto& c : cases) {
    auto got = parseBtrbkDate(c.text);
    if (c.when) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.when) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

// The last two rows are the largest 64-bit value and one more: the first is kept, the second
// overflows and gives 0. Commas are the one kind of stray character that is dropped; a blank or a
// sign spoils the number.
TEST(ParseSize, Table) {
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"1000", 1000},       {"1,000", 1000}, {"1,0,0,0", 1000}, {"", 0},   {",", 0},    {"abc", 0},
      {"-5", 0},            {"+5", 0},       {"1.5", 0},        {" 5", 0}, {"5 ", 0},   {"0", 0},
      {"18446744073709551615", UINT64_MAX},  {"18446744073709551616", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseSize(text), want) << text;
}

// In the full report the "Device unallocated" and "Used" lines must not be taken for the two
// wanted figures, which are 209715200 and 92274688. The other rows vary order, blanks and line
// ends, and leave out or spoil one figure at a time.
TEST(ParseSimpleUsage, Table) {
  // What btrfs-progs prints with --raw, trimmed to the head.
  constexpr std::string_view kReal =
      "Overall:\n"
      "    Device size:\t\t         209715200\n"
      "    Device allocated:\t\t          92274688\n"
      "    Device unallocated:\t\t         117440512\n"
      "    Used:\t\t\t            557056\n"
      "\n"
      "Data,single: Size:8388608, Used:131072 (1.56%)\n"
      "   /dev/loop0\t   8388608\n";
  struct Case {
    std::string_view output;
    std::uint64_t size, used;  // both 0: the error
  };
  const Case cases[] = {
      {kReal, 209715200, 92274688},
      {"Device size: 1,000\nDevice allocated: 200", 1000, 200},
      {"  Device allocated:  200  \r\n\n  Device size:   1000\r\n", 1000, 200},
      {"Device size: 1\nDevice allocated: 2\nDevice size: 3\n", 3, 2},  // a later line wins
      {"Device size: 0\nDevice allocated: 200", 0, 0},
      {"Device size: 1000\n", 0, 0},
      {"Device size: 1000\nDevice allocated:\n", 0, 0},  // cut short: sets nothing
      {"Device size: 1000\nDevice allocated: lots\n", 0, 0},
      {"ERROR: not a btrfs filesystem: /mnt/x\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = parseSimpleUsage(c.output, "/mnt/x");
    // A size of 0 can stand for the error because the parser itself refuses a report with a zero
    // figure.
    if (c.size) {
      ASSERT_TRUE(got) << c.output;
      EXPECT_EQ(got->Path, "/mnt/x");
      EXPECT_EQ(got->Size, c.size) << c.output;
      EXPECT_EQ(got->Used, c.used) << c.output;
    } else {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().message(), "failed to parse size and used values");
    }
  }
}

// An entry without a dot has no savepoint name, which differs from an empty name as in "a..json".
// A leading dot counts as the first dot, so ".hidden" gives "hidden".
TEST(SavepointName, Table) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"a.20240102T0304_1.json", "20240102T0304_1"},
      {"b.20240102T0304", "20240102T0304"},
      {"x.2024-01-02", "2024-01-02"},
      {"note", std::nullopt},
      {".hidden", "hidden"},
      {"a..json", ""},
      {"a.", ""},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(savepoint_name(entry), want) << entry;
}

// Either the UUID or the label is enough, and a match inside a longer text counts. The UUID match
// is case-sensitive, and a label holding just the beginning of the marker does not count. A
// missing label is no error.
TEST(BackupDiskRule, Table) {
  struct Case {
    std::string uuid;
    std::optional<std::string> label;
    bool backup;
  };
  const Case cases[] = {
      {"0b1f-1a2ca5-77", std::nullopt, true},
      {"1a2ca5", std::nullopt, true},
      {"1A2CA5", std::nullopt, false},
      {"", "Vexa微服备份盘", true},
      {"", "my Vexa微服备份盘 2", true},
      {"", "Vexa微服", false},
      {"", "other", false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    lsblk::BlockDevice d;
    d.Uuid = c.uuid;
    d.Label = c.label;
    EXPECT_EQ(is_backup_disk(d), c.backup) << c.uuid << " " << c.label.value_or("<nil>");
  }
}

// The last path element names the mount point, so directories such as mapper are dropped and a
// trailing slash is ignored.
TEST(MountPointFor, BaseNameOfTheDevicePath) {
  EXPECT_EQ(mount_point_for("/dev/sdb1"), "/mnt/sdb1");
  EXPECT_EQ(mount_point_for("/dev/mapper/vg-backup"), "/mnt/vg-backup");
  EXPECT_EQ(mount_point_for("/dev/loop3p1/"), "/mnt/loop3p1");
}

// The first group gives its counters as texts, the second as numbers, and both must decode alike.
// Members such as "__header", and "max_referenced" with the value "none", must not make decoding
// fail.
TEST(QGroupShowResult, CountersAsNumbersOrDecimalTexts) {
  const std::string_view text = R"({"__header": {"version": "1"}, "qgroup-show": [
      {"qgroupid": "0/256", "referenced": "147456", "exclusive": "16384", "max_referenced": "none",
       "path": "sp.20240102T0304", "parents": []},
      {"qgroupid": "0/257", "referenced": 1, "exclusive": 18446744073709551615, "usage": null, "path": "x"}]})";
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  auto result = decode_qgroup_show_result(*doc, text);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->QGroups.size(), 2u);
  EXPECT_EQ(result->QGroups[0].QgroupID, "0/256");
  EXPECT_EQ(result->QGroups[0].Referenced, 147456u);
  EXPECT_EQ(result->QGroups[0].Exclusive, 16384u);
  EXPECT_EQ(result->QGroups[0].Path, "sp.20240102T0304");
  // 2^64 - 1 fits neither a signed 64-bit integer nor, exactly, a double, so this shows that the
  // number is read as unsigned all the way.
  EXPECT_EQ(result->QGroups[1].Exclusive, UINT64_MAX);

  // Each text is valid JSON, so the failure has to come from decoding: a counter that is a word,
  // negative or fractional, a path that is a number, and containers of the wrong kind.
  for (auto bad : {R"({"qgroup-show": [{"exclusive": "none"}]})", R"({"qgroup-show": [{"exclusive": -1}]})",
                   R"({"qgroup-show": [{"exclusive": "-1"}]})", R"({"qgroup-show": [{"exclusive": 1.5}]})",
                   R"({"qgroup-show": [{"path": 5}]})", R"({"qgroup-show": {}})", R"([])"}) {
    auto v = json::parse(bad);
    ASSERT_TRUE(v) << bad;
    EXPECT_FALSE(decode_qgroup_show_result(*v, bad)) << bad;
  }
}

// Reading is lenient about unknown members, missing members and nulls, but strict about types. A
// negative "exclusive" is accepted in a savepoint, unlike in a quota group, because the field is
// signed here.
TEST(BackupDisks, BodyDecodesAndWrongTypesFail) {
  const std::string_view listed = R"([{"NAME": "n", "path": "/dev/sdb1", "size": 10, "unknown": [1],
      "savepoints": [{"datestr": "20240102T0304", "date": "2024-01-02T11:04:00+08:00", "exclusive": -3},
                     {"datestr": "", "date": null}, {"date": "2024-01-02T03:04:00.123456789Z"}]}, null])";
  auto body = json::parse(listed);
  ASSERT_TRUE(body);
  auto disks = decode_backup_disks(*body, listed);
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 2u);
  const auto& d = (*disks)[0];
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Path, "/dev/sdb1");
  EXPECT_EQ(d.Size, 10u);
  ASSERT_EQ(d.SavePoints.size(), 3u);
  // Written as 11:04 at +08:00, which is 03:04 in UTC.
  EXPECT_EQ(d.SavePoints[0].Date, utc(2024, 1, 2, 3, 4));
  // Equal to the first date because the nine fraction digits are dropped.
  EXPECT_EQ(d.SavePoints[2].Date, utc(2024, 1, 2, 3, 4));
  EXPECT_EQ(d.SavePoints[0].Exclusive, -3);
  // The null in the list still yields an element, with its fields left empty.
  EXPECT_EQ((*disks)[1].Path, "");

  // A null body counts as an empty list, not as an error.
  auto null_body = json::parse("null");
  ASSERT_TRUE(null_body);
  EXPECT_TRUE(decode_backup_disks(*null_body, "null").value().empty());

  // The messages name the innermost field and quote numbers as they were spelled, 2.50 and 1e400,
  // which a converted double could not give back. The two date texts are strings, so they pass the
  // type check and fail in the date parser: one has no time, the other no zone.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"path": "/dev/sdb1"})", R"(json: cannot unmarshal object into value of type array)"},
      {R"([{"path": 1}])", R"(json: cannot unmarshal number 1 into field "path" of type string)"},
      {R"([{"size": -1}])", R"(json: cannot unmarshal number -1 into field "size" of type uint64)"},
      {R"([{"size": 1e400}])", R"(json: cannot unmarshal number 1e400 into field "size" of type uint64)"},
      {R"([{"savepoints": [{"exclusive": 2.50}]}])", R"(json: cannot unmarshal number 2.50 into field "exclusive" of type int64)"},
      {R"([{"savepoints": [{"date": 5}]}])", R"(json: cannot unmarshal number 5 into field "date" of type time)"},
      {R"([{"savepoints": [{"date": "2024-01-02"}]}])", R"(parsing time "2024-01-02": not RFC 3339 text)"},
      {R"([{"savepoints": [{"date": "2024-01-02T03:04:00"}]}])", R"(parsing time "2024-01-02T03:04:00": not RFC 3339 text)"},
      {R"([{"savepoints": {}}])", R"(json: cannot unmarshal object into field "savepoints" of type array)"},
  };
  for (const auto& [text, message] : bad) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    auto got = decode_backup_disks(*v, text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

// Empty texts, zeros and an empty savepoint list are written out rather than omitted, and members
// come in a fixed order. The year 1 date checks that years are padded to four digits and that
// times before 1970 are written correctly.
TEST(BackupDisks, JsonFormWritesEveryFieldAndDatesInUtc) {
  std::vector<BackupDisk> disks = {
      {.Name = "a<b", .UUID = "u", .Path = "/dev/sdb1", .Allocated = 200, .Size = 1000,
       .SavePoints = {{.Exclusive = 16384, .DateStr = "20240102T0304_1", .Date = utc(2024, 1, 2, 3, 4)}}},
      {.Name = "", .UUID = "", .Path = "", .Allocated = 0, .Size = 0,
       .SavePoints = {{.Exclusive = 0, .DateStr = "00010101T0000", .Date = parseBtrbkDate("00010101T0000").value()}}},
      {.Name = "e", .UUID = "", .Path = "", .Allocated = 0, .Size = 0, .SavePoints = {}},
  };
  EXPECT_EQ(json::encode(disks).value(),
            R"([{"name":"a\u003cb","uuid":"u","path":"/dev/sdb1","allocated":200,"size":1000,"savepoints":)"
            R"([{"exclusive":16384,"datestr":"20240102T0304_1","date":"2024-01-02T03:04:00Z"}]},)"
            R"({"name":"","uuid":"","path":"","allocated":0,"size":0,"savepoints":)"
            R"([{"exclusive":0,"datestr":"00010101T0000","date":"0001-01-01T00:00:00Z"}]},)"
            R"({"name":"e","uuid":"","path":"","allocated":0,"size":0,"savepoints":[]}])");
}

// The plain form lists values in field order between braces, with the savepoints in brackets. Its
// dates have a space in place of the T and end in "+0000 UTC".
TEST(BackupDisks, PlainFormsForLogLines) {
  BackupDisk d{.Name = "n", .UUID = "u", .Path = "/dev/sdb1", .Allocated = 2, .Size = 3,
               .SavePoints = {{.Exclusive = 5, .DateStr = "20240102T0304", .Date = utc(2024, 1, 2, 3, 4)}}};
  EXPECT_EQ(fmt::format("{}", d), "{n u /dev/sdb1 2 3 [{5 20240102T0304 2024-01-02 03:04:00 +0000 UTC}]}");
  // The + flag adds the field names, spelled as the C++ members and not as the JSON keys.
  EXPECT_EQ(fmt::format("{:+}", d.SavePoints[0]),
            "{Exclusive:5 DateStr:20240102T0304 Date:2024-01-02 03:04:00 +0000 UTC}");
}

}  // namespace
}  // namespace qarn::backuprestore
