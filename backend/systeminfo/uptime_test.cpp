/*
 * Checks the reading of `uptime` output at three levels: the duration text alone, whole output
 * lines, and the live command. The duration tests pin the arithmetic and its 64-bit limits, while
 * the line tests go through State::ParseUptime and so also cover the pattern and the conversion to
 * seconds. Failures are compared by their full message, which quotes the refused output. The fixed
 * tables depend on nothing of the host; the live test needs a working `uptime` command.
 */
#include <gtest/gtest.h>

#include "backend/systeminfo/detail/uptime.hpp"
#include "backend/systeminfo/systeminfo.hpp"
#include "libs/log/log.hpp"

namespace qarn::systeminfo {
namespace {

TEST(ParseUptimeDuration, WorkedExamples) {
  // Minutes expected for each text, or nullopt for a refusal. The limit is 9223372036854775807 /
  // 60 = 153722867280912930, and 2562047788015215 hours and 30 minutes reach it exactly.
  // 6405119470038038 days still fit 64 bits as minutes but exceed that limit; one day more
  // overflows the multiplication by 1440 itself. Texts without a readable number, such as "x:y",
  // count 0.
  const std::pair<std::string_view, std::optional<std::int64_t>> table[] = {
      {"4:05", 245},          {"5 min", 5},          {"12 days, 13:05", 18065}, {"1 day, 5 min", 1445},
      {"3 days,  4:05", 4565}, {"1 day", 1440},      {"x:y", 0},                {"", 0},
      {"2 days, 10 min", 2890},
      // The most minutes whose seconds still fit 64 bits, and just past them.
      {"153722867280912930 min", 153722867280912930}, {"2562047788015215:30", 153722867280912930},
      {"-153722867280912930 min", -153722867280912930}, {"153722867280912931 min", std::nullopt},
      {"-153722867280912931 min", std::nullopt}, {"6405119470038038 days", std::nullopt},
      // Each product and each sum past 64 bits.
      {"6405119470038039 days", std::nullopt}, {"-6405119470038039 days", std::nullopt},
      {"153722867280912931:00", std::nullopt}, {"9223372036854775807 min, 1 min", std::nullopt},
      {"1:9223372036854775807", std::nullopt}, {"50000000000000 days, 50000000000000 days", 144000000000000000},
  };
  for (const auto& [text, minutes] : table) {
    auto got = detail::parseUptimeDuration(text);
    if (!minutes) EXPECT_FALSE(got) << text;
    else EXPECT_EQ(got, std::chrono::minutes(*minutes)) << text;
  }
}

// What `uptime` prints for each length of uptime, hours padded to two places after a day count.
TEST(ParseUptime, PaddedAndUnpaddedDurations) {
  // Default roots are enough, since ParseUptime uses nothing of the state but its pattern.
  const State state(hoststat::Roots{});
  // Expected values are minutes. In the last rows "4 h" is no integer, which leaves 3 * 1440 + 5 =
  // 4325, and " 05" after the colon is not trimmed, which leaves 4320 + 240 = 4560.
  const std::pair<std::string_view, std::int64_t> table[] = {
      {" 09:00:01 up 0 min,  1 user,  load average: 0.00, 0.00, 0.00\n", 0},
      {" 09:00:01 up 5 min,  1 user,  load average: 0.00, 0.00, 0.00\n", 5},
      {" 09:00:01 up 59 min,  2 users,  load average: 0.00, 0.00, 0.00\n", 59},
      {" 09:00:01 up  1:00,  2 users,  load average: 0.00, 0.00, 0.00\n", 60},
      {" 09:00:01 up  4:05,  2 users,  load average: 0.00, 0.00, 0.00\n", 245},
      {" 09:00:01 up 23:59,  0 users,  load average: 0.00, 0.00, 0.00\n", 1439},
      {" 09:00:01 up 1 day, 0 min,  1 user,  load average: 0.00, 0.00, 0.00\n", 1440},
      {" 09:00:01 up 1 day, 7 min,  1 user,  load average: 0.00, 0.00, 0.00\n", 1447},
      {" 09:00:01 up 1 day,  1:00,  1 user,  load average: 0.00, 0.00, 0.00\n", 1500},
      {" 09:00:01 up 1 day,  9:59,  1 user,  load average: 0.00, 0.00, 0.00\n", 1439 + 600},
      {" 09:00:01 up 1 day, 10:00,  1 user,  load average: 0.00, 0.00, 0.00\n", 2040},
      {" 09:00:01 up 3 days,  4:05,  2 users,  load average: 0.00, 0.00, 0.00\n", 4565},
      {" 09:00:01 up 3 days, 14:05,  2 users,  load average: 0.00, 0.00, 0.00\n", 5165},
      {" 09:00:01 up 412 days,  0:01,  3 users,  load average: 0.00, 0.00, 0.00\n", 412 * 1440 + 1},
      // Unreadable pieces still count 0; only blanks around the hours are left out.
      {" 09:00:01 up 3 days,  4 h:05,  2 users,  load average: 0.00, 0.00, 0.00\n", 4325},
      {" 09:00:01 up 3 days, x4:05,  2 users,  load average: 0.00, 0.00, 0.00\n", 4325},
      {" 09:00:01 up 3 days,  4: 05,  2 users,  load average: 0.00, 0.00, 0.00\n", 4560},
  };
  for (const auto& [output, minutes] : table) {
    auto u = state.ParseUptime(output);
    // An ASSERT, because the next line reads the result and must not run without one.
    ASSERT_TRUE(u) << output;
    // Exact comparison is fine: these whole seconds are small enough for a double to hold without
    // rounding.
    EXPECT_EQ(u->Uptime, static_cast<double>(minutes * 60)) << output;
  }
}

TEST(ParseUptime, OutputsOfTheCommand) {
  const State state(hoststat::Roots{});
  struct Case {
    std::string_view output;
    double uptime;
    std::int64_t users;
    double l1, l5, l15;
  };
  // The last row has no leading blank, no padding and no final newline, and must still match. Its
  // first load, "1.2.3", is not a number as a whole and reads as 0 without spoiling the other
  // fields. Its duration is 12 * 1440 + 13 * 60 + 5 = 18065 minutes.
  const Case table[] = {
      {" 14:07:09 up 3 days,  4:05,  2 users,  load average: 0.15, 0.10, 0.05\n", 4565 * 60.0, 2, 0.15, 0.1, 0.05},
      {" 14:07:09 up  4:05,  1 user,  load average: 0.00, 0.01, 0.05\n", 14700, 1, 0, 0.01, 0.05},
      {" 04:52:02 up 5 min,  0 user,  load average: 1.27, 0.58, 0.25\n", 300, 0, 1.27, 0.58, 0.25},
      {"10:00:00 up 12 days, 13:05, 3 users, load average: 1.2.3, 2.00, 3.5", 18065 * 60.0, 3, 0, 2, 3.5},
  };
  for (const auto& c : table) {
    // CurrentTime is taken from the clock during the parse, not from the printed time, so it can
    // only be bounded from below by a reading made just before.
    auto before = std::chrono::system_clock::now();
    auto u = state.ParseUptime(c.output);
    ASSERT_TRUE(u) << c.output;
    EXPECT_EQ(u->Uptime, c.uptime) << c.output;
    EXPECT_EQ(u->Users, c.users) << c.output;
    EXPECT_EQ(u->Load1Min, c.l1) << c.output;
    EXPECT_EQ(u->Load5Min, c.l5) << c.output;
    EXPECT_EQ(u->Load15Min, c.l15) << c.output;
    EXPECT_GE(u->CurrentTime, before);
  }
}

TEST(ParseUptime, WithoutUsersFieldFails) {
  const State state(hoststat::Roots{});
  // The users field is required: without it the pattern does not match, although the duration and
  // the loads are readable.
  auto u = state.ParseUptime(" 14:07:09 up 5 min,  load average: 0.00, 0.01, 0.05\n");
  ASSERT_FALSE(u);
  // In this raw string the final \n is a backslash and a letter, as the quoting writes the
  // output's newline.
  EXPECT_EQ(u.error().message(),
            R"(unexpected uptime format: " 14:07:09 up 5 min,  load average: 0.00, 0.01, 0.05\n")");
}

TEST(ParseUptime, DurationThatDoesNotFitFails) {
  const State state(hoststat::Roots{});
  // In turn: days whose product with 1440 overflows, minutes that fit 64 bits but whose seconds do
  // not, and hours whose product with 60 overflows. The error is worded like that of a failed
  // match.
  const std::string_view table[] = {
      " 14:07:09 up 6405119470038039 days,  4:05,  2 users,  load average: 0.15, 0.10, 0.05\n",
      " 14:07:09 up 153722867280912931 min,  1 user,  load average: 0.00, 0.01, 0.05\n",
      " 14:07:09 up 9223372036854775807:00,  1 user,  load average: 0.00, 0.01, 0.05\n",
  };
  for (std::string_view output : table) {
    auto u = state.ParseUptime(output);
    ASSERT_FALSE(u) << output;
    EXPECT_EQ(u.error().message(), "unexpected uptime format: " + log::quote(output));
  }
}

// The values depend on the machine, so only their lower bounds are checked.
TEST(GetUptime, LiveCommand) {
  const State state(hoststat::Roots{});
  auto u = state.GetUptime();
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_GE(u->Uptime, 0.0);
  EXPECT_GE(u->Users, 0);
  EXPECT_GE(u->Load1Min, 0.0);
}

}  // namespace
}  // namespace qarn::systeminfo
