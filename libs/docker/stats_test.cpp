// Decoding statistics documents: recorded lines of both engines, missing and mistyped fields.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "libs/docker/docker.hpp"

namespace qarn::docker {
namespace {

// Gives the lines without their line ends, the form in which Stream::read_line hands them to
// decode_stats. A file that cannot be opened gives no lines, so the size checks in the tests fail
// before a line is indexed.
std::vector<std::string> lines_of(const std::string& file) {
  std::ifstream in(std::string(QARN_DOCKER_TESTDATA) + "/" + file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Two samples in a row: the first shows what podman leaves out when there is no earlier sample,
// the second has both sides filled.
TEST(DecodeStats, PodmanLines) {
  auto lines = lines_of("podman_stats.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  auto first = decode_stats(lines[0]);
  ASSERT_TRUE(first) << first.error().message();
  // The absent count must decode to 0 and not fail, so code that uses precpu_stats has to expect a
  // 0 here.
  EXPECT_EQ(first->precpu_stats.online_cpus, 0u) << "podman's first previous sample names no CPU count";
  EXPECT_EQ(first->cpu_stats.online_cpus, 8u);

  auto s = decode_stats(lines[1]);
  ASSERT_TRUE(s) << s.error().message();
  // The counters only grow, so the use of a period is the difference to the previous sample, which
  // the same document carries. Here the container took 4986573621 of 40086426893, about 12.4
  // percent.
  EXPECT_EQ(s->cpu_stats.total_usage - s->precpu_stats.total_usage, 4986573621u);
  EXPECT_EQ(s->cpu_stats.system_cpu_usage - s->precpu_stats.system_cpu_usage, 40086426893u);
  EXPECT_EQ(s->precpu_stats.online_cpus, 8u);
  EXPECT_EQ(s->memory_usage, 679936u);
  EXPECT_EQ(s->memory_limit, 25274449920u);
  ASSERT_EQ(s->networks.size(), 1u);
  EXPECT_EQ(s->networks[0].rx_bytes, 542u);
  EXPECT_EQ(s->networks[0].tx_bytes, 1166u);
  EXPECT_TRUE(s->io_service_bytes_recursive.empty());
  EXPECT_EQ(s->pids_current, 1u);
}

// Covers what the podman lines lack: two interfaces and a filled list of block I/O entries.
TEST(DecodeStats, DockerEngineLine) {
  auto lines = lines_of("docker_stats.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  auto s = decode_stats(lines[0]);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->cpu_stats.total_usage, 5163493000u);
  EXPECT_EQ(s->precpu_stats.system_cpu_usage, 1850919170000000u);
  EXPECT_EQ(s->precpu_stats.online_cpus, 4u);
  EXPECT_EQ(s->memory_usage, 52965376u);
  EXPECT_EQ(s->memory_limit, 8232747008u);
  ASSERT_EQ(s->networks.size(), 2u);
  // Compared as a sum, so the test does not depend on which interface comes first; the interface
  // names are not kept in Stats.
  EXPECT_EQ(s->networks[0].rx_bytes + s->networks[1].rx_bytes, 1484306u + 2211u);
  ASSERT_EQ(s->io_service_bytes_recursive.size(), 6u);
  EXPECT_EQ(s->io_service_bytes_recursive[0].op, "Read");
  EXPECT_EQ(s->io_service_bytes_recursive[0].value, 7340032u);
  EXPECT_EQ(s->pids_current, 12u);
}

// Absence at each level: an empty document, null as the document, null for an object or a list,
// and parents that are there but lack the counter. None of them may be an error.
TEST(DecodeStats, MissingFieldsReadAsZero) {
  for (const char* line : {"{}", "null", R"({"cpu_stats":null,"networks":null,"blkio_stats":{"io_service_bytes_recursive":null}})",
                           R"({"cpu_stats":{},"precpu_stats":{"cpu_usage":{}},"memory_stats":{},"pids_stats":{}})"}) {
    auto s = decode_stats(line);
    ASSERT_TRUE(s) << line << ": " << s.error().message();
    EXPECT_EQ(s->cpu_stats.total_usage, 0u);
    EXPECT_EQ(s->precpu_stats.online_cpus, 0u);
    EXPECT_EQ(s->memory_limit, 0u);
    EXPECT_TRUE(s->networks.empty());
    EXPECT_TRUE(s->io_service_bytes_recursive.empty());
    EXPECT_EQ(s->pids_current, 0u);
  }
}

// The largest values that fit: 18446744073709551615 is 2^64 - 1 and 4294967295 is 2^32 - 1. The
// first is beyond a signed 64-bit integer and a double cannot hold it exactly, so it must be read
// as unsigned throughout. One more of either is among the failures below.
TEST(DecodeStats, LimitsOfTheCounters) {
  auto s = decode_stats(R"({"memory_stats":{"usage":18446744073709551615},"cpu_stats":{"online_cpus":4294967295}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->memory_usage, 18446744073709551615u);
  EXPECT_EQ(s->cpu_stats.online_cpus, 4294967295u);
}

// error is the whole message and is compared exactly, so a change in wording shows up here.
struct BadLine {
  const char* what;
  const char* line;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its text instead
// of dumping the struct's bytes.
void PrintTo(const BadLine& b, std::ostream* os) { *os << b.what; }

class DecodeStatsFails : public ::testing::TestWithParam<BadLine> {};

TEST_P(DecodeStatsFails, NamingTheField) {
  auto s = decode_stats(GetParam().line);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), GetParam().error);
}

// A number is quoted only where a numeric field refuses it: -1 is named for pids_stats.current,
// the 7 for op is not. The spelling in the line is kept, so 4.294967296e9, which is 2^32, appears
// with its exponent, and 8.0 is refused although it is whole. Interface names stay out of the
// path: networks.tx_bytes, without eth0. The last three cases fail in the parser, before there is
// a field to name.
INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeStatsFails,
    ::testing::Values(
        BadLine{"usage as text", R"({"memory_stats":{"usage":"12"}})",
                "json: cannot unmarshal string into field memory_stats.usage of type uint64"},
        BadLine{"negative count", R"({"pids_stats":{"current":-1}})",
                "json: cannot unmarshal number -1 into field pids_stats.current of type uint64"},
        BadLine{"fractional count", R"({"pids_stats":{"current":1.5}})",
                "json: cannot unmarshal number 1.5 into field pids_stats.current of type uint64"},
        BadLine{"CPU count beyond 32 bits", R"({"precpu_stats":{"online_cpus":4294967296}})",
                "json: cannot unmarshal number 4294967296 into field precpu_stats.online_cpus of type uint32"},
        BadLine{"CPU count beyond 32 bits with an exponent", R"({"cpu_stats":{"online_cpus":4.294967296e9}})",
                "json: cannot unmarshal number 4.294967296e9 into field cpu_stats.online_cpus of type uint32"},
        BadLine{"count beyond the double range", R"({"pids_stats":{"current":1e400}})",
                "json: cannot unmarshal number 1e400 into field pids_stats.current of type uint64"},
        BadLine{"whole count with a fraction part", R"({"memory_stats":{"limit":8.0}})",
                "json: cannot unmarshal number 8.0 into field memory_stats.limit of type uint64"},
        BadLine{"count beyond 64 bits", R"({"networks":{"eth0":{"tx_bytes":18446744073709551616}}})",
                "json: cannot unmarshal number 18446744073709551616 into field networks.tx_bytes of type uint64"},
        BadLine{"usage as a list", R"({"cpu_stats":{"cpu_usage":[]}})",
                "json: cannot unmarshal array into field cpu_stats.cpu_usage of type object"},
        BadLine{"bool counter", R"({"networks":{"eth0":{"rx_bytes":true}}})",
                "json: cannot unmarshal bool into field networks.rx_bytes of type uint64"},
        BadLine{"numeric op", R"({"blkio_stats":{"io_service_bytes_recursive":[{"op":7,"value":1}]}})",
                "json: cannot unmarshal number into field blkio_stats.io_service_bytes_recursive.op of type string"},
        BadLine{"a list", "[1,2]", "json: cannot unmarshal array into the statistics of type object"},
        BadLine{"cut short", R"({"read":)", "json: incomplete JSON"},
        BadLine{"empty line", "", "json: incomplete JSON"},
        BadLine{"two documents", "{} {}", "json: extra data"}));

}  // namespace
}  // namespace qarn::docker
