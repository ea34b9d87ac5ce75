/*
 * Checks the device lister at three levels: JSON texts given straight to parse_block_devices,
 * Lslbk run against a shell script named lsblk, and Lslbk run against the machine's own program.
 * One more test fixes how a BlockDevice reads in a log line. The last level needs lsblk installed
 * and at least one block device present.
 */
#include "backend/libs/lsblk/lsblk.hpp"
#include "backend/libs/lsblk/detail/parse.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace qarn::lsblk {
namespace {

namespace fs = std::filesystem;

// A null inside an array keeps its place as an empty string, so fsroots still has two elements.
// For optional texts a null and a missing key give the same result.
TEST(LsblkParse, NullsLeaveZeroValuesAndOptionalTextsAbsent) {
  auto devices = detail::parse_block_devices(R"({"blockdevices": [{
      "alignment": null, "dax": null, "fsroots": [null, "/"], "fssize": null, "fstype": null,
      "fsver": null, "label": null, "hctl": "0:0:0:0", "children": null, "mountpoints": null,
      "uuid": "ab-1a2ca5-cd", "path": "/dev/sda", "size": 1000, "rota": true, "maj:min": "8:0",
      "fsuse%": "12%"}]})");
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  const auto& d = devices->front();
  EXPECT_EQ(d.Alignment, 0);
  EXPECT_FALSE(d.Dax);
  EXPECT_EQ(d.Fsroots, (std::vector<std::string>{"", "/"}));
  EXPECT_EQ(d.Fstype, "");
  EXPECT_FALSE(d.Fsver.has_value());
  EXPECT_FALSE(d.Label.has_value());
  EXPECT_FALSE(d.Model.has_value());  // key missing
  EXPECT_EQ(d.Hctl, "0:0:0:0");
  EXPECT_TRUE(d.Children.empty());
  EXPECT_EQ(d.Uuid, "ab-1a2ca5-cd");
  EXPECT_EQ(d.Path, "/dev/sda");
  EXPECT_EQ(d.Size, 1000);
  EXPECT_TRUE(d.Rota);
  EXPECT_EQ(d.MajMin, "8:0");
  EXPECT_EQ(d.FsusePercent, "12%");
}

// "BlockDevices" and "LABEL" match despite their case, and an unknown key is skipped together with
// the object under it.
TEST(LsblkParse, ChildrenNestAndKeysMatchWithoutCase) {
  auto devices = detail::parse_block_devices(R"({"BlockDevices": [
      {"name": "sda", "LABEL": "outer", "unknown-key": {"x": 1}, "children": [
        {"name": "sda1", "label": "Vexa微服备份盘", "children": [{"name": "deep"}]}]},
      {"name": "sdb"}]})");
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].Label, "outer");
  ASSERT_EQ((*devices)[0].Children.size(), 1u);
  const auto& child = (*devices)[0].Children[0];
  EXPECT_EQ(child.Label, "Vexa微服备份盘");
  ASSERT_EQ(child.Children.size(), 1u);
  EXPECT_EQ(child.Children[0].Name, "deep");
  EXPECT_EQ((*devices)[1].Name, "sdb");
}

TEST(LsblkParse, AWrongTypeAnywhereFailsTheWholeListing) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Integers are judged by how they are written: 1.0E3 is refused although it equals 1000, and the
  // message repeats the number's own text. A fault deep among the children names just the field,
  // "ra", without the path to it.
  const Case cases[] = {
      {R"({"blockdevices": [{"size": "1000"}]})", R"(json: cannot unmarshal string into field "size" of type int64)"},
      {R"({"blockdevices": [{"size": 1.5}]})", R"(json: cannot unmarshal number 1.5 into field "size" of type int64)"},
      {R"({"blockdevices": [{"size": 1.0E3}]})", R"(json: cannot unmarshal number 1.0E3 into field "size" of type int64)"},
      {R"({"blockdevices": [{"start": -1e400}]})", R"(json: cannot unmarshal number -1e400 into field "start" of type int64)"},
      {R"({"blockdevices": [{"label": 7}]})", R"(json: cannot unmarshal number 7 into field "label" of type string)"},
      {R"({"blockdevices": [{"rm": "0"}]})", R"(json: cannot unmarshal string into field "rm" of type bool)"},
      {R"({"blockdevices": [{"fsroots": [1]}]})", R"(json: cannot unmarshal number 1 into field "fsroots" of type string)"},
      {R"({"blockdevices": [{}, {"children": [{"children": [{"ra": true}]}]}]})",
       R"(json: cannot unmarshal bool into field "ra" of type int64)"},
      {R"({"blockdevices": {"name": "sda"}})", R"(json: cannot unmarshal object into field "blockdevices" of type array)"},
      {R"([])", R"(json: cannot unmarshal array into value of type object)"},
  };
  for (const auto& c : cases) {
    auto devices = detail::parse_block_devices(c.json);
    ASSERT_FALSE(devices) << c.json;
    EXPECT_EQ(devices.error().message(), c.message) << c.json;
  }
  // Neither an empty text nor extra text after a complete document is accepted; the wording of
  // these errors is left open.
  EXPECT_FALSE(detail::parse_block_devices(""));
  EXPECT_FALSE(detail::parse_block_devices(R"({"blockdevices": []} trailing)"));
}

TEST(LsblkPlain, WritesEveryFieldInDeclarationOrder) {
  BlockDevice d;
  d.Path = "/dev/sdb1";
  d.Label = "L";
  d.Mountpoints = {"/mnt/sdb1", ""};
  d.Children.emplace_back().Name = "c";
  std::string named = fmt::format("{:+}", d);
  EXPECT_TRUE(named.starts_with("{Alignment:0 Dax:false Fsroots:[] Fssize:0 Fstype: Fsused:0 FsusePercent: Fsver:<nil> "))
      << named;
  EXPECT_NE(named.find(" Label:L "), std::string::npos);
  EXPECT_NE(named.find(" Children:[{Alignment:0 "), std::string::npos);
  EXPECT_NE(named.find(" Path:/dev/sdb1 "), std::string::npos);
  // Elements are separated by a space, so the empty second mount point shows as the blank before
  // the bracket.
  EXPECT_TRUE(named.ends_with(" Mountpoints:[/mnt/sdb1 ] Tran:<nil> Type: Uuid: Vendor:<nil> Wwn: Zoned:}")) << named;
  std::string bare = fmt::format("{}", d);
  // Empty texts still take their place between separators: Fssize 0, empty Fstype and Fsused 0
  // read as "0  0" with two spaces.
  EXPECT_TRUE(bare.starts_with("{0 false [] 0  0  <nil> ")) << bare;
  // One brace opens the device and one its only child.
  EXPECT_EQ(std::count(bare.begin(), bare.end(), '{'), 2);
}

// lsblk replaced by a script on PATH, for failures the real program does not produce.
class LsblkFake : public ::testing::Test {
 protected:
  void fake(const std::string& body) {
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so it must be closed before Lslbk runs it.
    std::ofstream(dir_ / "lsblk") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / "lsblk", fs::perms::owner_all);
  }
  testsupport::TempDir tmp_{"lsblk_test"};
  const fs::path dir_ = tmp_.path();
  // PATH holds this directory alone, so the real lsblk can't be found. Script bodies have to
  // manage with shell built-ins such as printf and echo. The three members depend on each other in
  // this order.
  testsupport::ScopedEnv path_{"PATH", dir_.string()};
};

TEST_F(LsblkFake, PassesTheFixedArgumentsThenTheGivenOnes) {
  // Five places for four arguments: printf leaves the fifth empty, so the name ends in a bar, and
  // an unexpected extra argument would appear after it.
  fake(R"(printf '{"blockdevices":[{"name":"%s|%s|%s|%s|%s"}]}' "$@")");
  auto devices = Lslbk({"/dev/sda"});
  ASSERT_TRUE(devices) << devices.error().message();
  EXPECT_EQ(devices->at(0).Name, "--json|--bytes|--output-all|/dev/sda|");
}

TEST_F(LsblkFake, FailureIsTheRunError) {
  // The script prints a valid listing and still fails, which shows that the exit status decides
  // and that the stderr text stays out of the message.
  fake("echo '{\"blockdevices\":[]}'; echo broken >&2; exit 32");
  auto devices = Lslbk();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), "exit status 32");
}

TEST_F(LsblkFake, MissingProgramIsTheLookupError) {
  // No script was written, so the only directory on PATH is empty.
  auto devices = Lslbk();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), "exec: \"lsblk\": executable file not found in $PATH");
}

TEST_F(LsblkFake, WrongTypeFailsTheListing) {
  fake(R"(echo '{"blockdevices":[{"name":"sda","size":"1000"}]}')");
  auto devices = Lslbk();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), R"(json: cannot unmarshal string into field "size" of type int64)");
}

// The real program: whatever this machine has must decode.
TEST(LsblkReal, TheMachinesOwnListingDecodes) {
  auto devices = Lslbk();
  ASSERT_TRUE(devices) << devices.error().message();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(devices->empty());
  for (const auto& d : *devices) {
    EXPECT_TRUE(d.Path.starts_with("/dev/")) << d.Path;
    EXPECT_FALSE(d.Type.empty());
  }
}

}  // namespace
}  // namespace qarn::lsblk
