/*
 * Checks the option parser through its public calls: accepted argument forms, error texts, the
 * usage listing and the exiting entry point. LabOptions declares one option of each type, and the
 * tests that parse build a new one per case, so values set by one case cannot show in the next.
 * The error and help tests compare the complete output with kLabUsage, so a change to the
 * listing's layout has to be made there as well.
 */
#include "libs/flags/flags.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace qarn::flags {
namespace {

// The lab's two options plus a boolean, as a program declares them.
struct LabOptions {
  // Must stay first: members are initialised in declaration order, and the references below bind
  // to values inside set. After set.parse() they read the parsed values directly.
  Set set{"qarn-lab"};
  int& port = set.integer("port", 53441, "http server");
  std::string& dbpath = set.text("dbpath", "/qarnapp/var/razuzideve.db", "db path");
  bool& verbose = set.boolean("v", false, "verbose");
};

// Sorted by name, not by declaration. "  -v" is four characters long, so its text follows on the
// same line after a tab, and its false default is left out.
const std::string kLabUsage =
    "Usage of qarn-lab:\n"
    "  -dbpath string\n"
    "    \tdb path (default \"/qarnapp/var/razuzideve.db\")\n"
    "  -port int\n"
    "    \thttp server (default 53441)\n"
    "  -v\tverbose\n";

TEST(Parse, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string dbpath;
    bool verbose;
    std::vector<std::string> rest;
  };
  const std::string db = "/qarnapp/var/razuzideve.db";
  // Each row gives the arguments and the complete state expected afterwards, so an option the row
  // does not name must keep its default. In the number rows, 0x1F is 16 + 15 = 31 and the leading
  // zero makes 010 octal, hence 8.
  const std::vector<Case> cases = {
      {{}, 53441, db, false, {}},
      {{"-port=8080"}, 8080, db, false, {}},
      {{"--port=8080"}, 8080, db, false, {}},
      {{"-port", "8080"}, 8080, db, false, {}},
      {{"--port", "8080", "-dbpath", "/tmp/x.db"}, 8080, "/tmp/x.db", false, {}},
      {{"-dbpath=a=b"}, 53441, "a=b", false, {}},
      {{"-dbpath="}, 53441, "", false, {}},
      {{"-dbpath", "-port=1"}, 53441, "-port=1", false, {}},  // a value may start with a dash
      {{"-port=0x1F"}, 31, db, false, {}},
      {{"-port=010"}, 8, db, false, {}},
      {{"-port=0b101"}, 5, db, false, {}},
      {{"-port=1_000"}, 1000, db, false, {}},
      {{"-port=-5"}, -5, db, false, {}},
      {{"-port=1", "-port=2"}, 2, db, false, {}},  // the last one counts
      {{"-v"}, 53441, db, true, {}},
      {{"--v=true", "-v=0"}, 53441, db, false, {}},
      {{"-v", "false"}, 53441, db, true, {"false"}},  // a boolean takes no separate value
      // parsing stops at the first non-option; the rest is left alone
      {{"serve", "-port=1"}, 53441, db, false, {"serve", "-port=1"}},
      {{"-port=1", "x", "-port=2"}, 1, db, false, {"x", "-port=2"}},
      {{"-", "-port=1"}, 53441, db, false, {"-", "-port=1"}},
      {{"--", "-port=1"}, 53441, db, false, {"-port=1"}},
  };
  for (const auto& c : cases) {
    LabOptions o;
    Parsed r = o.set.parse(c.args);
    std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_FALSE(r.exit_status) << shown << "\n" << r.output;
    EXPECT_EQ(o.port, c.port) << shown;
    EXPECT_EQ(o.dbpath, c.dbpath) << shown;
    EXPECT_EQ(o.verbose, c.verbose) << shown;
    EXPECT_EQ(r.rest, c.rest) << shown;
  }
}

TEST(Parse, ErrorsGiveMessageUsageAndStatusTwo) {
  // 2147483648 is one past the largest 32-bit int, while the long row of nines overflows the
  // 64-bit accumulator as well; both must give the same text. In the last row port is already 1
  // when -x fails, yet the listing still shows its default.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "12x"}, "invalid value \"12x\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port=2147483648"}, "invalid value \"2147483648\" for flag -port: value out of range"},
      {{"-port=99999999999999999999999"}, "invalid value \"99999999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-port=1", "-x"}, "flag provided but not defined: -x"},
  };
  for (const auto& [args, error] : cases) {
    LabOptions o;
    Parsed r = o.set.parse(args);
    // ASSERT rather than EXPECT, since the next line dereferences the optional.
    ASSERT_TRUE(r.exit_status) << error;
    EXPECT_EQ(*r.exit_status, 2) << error;
    EXPECT_EQ(r.output, error + "\n" + kLabUsage);
  }
}

TEST(Parse, HelpGivesUsageAndStatusZero) {
  for (std::string arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    LabOptions o;
    // The undefined -nope comes after the help option and must not be reached, or the status would
    // be 2.
    Parsed r = o.set.parse(std::vector<std::string>{arg, "-nope"});
    ASSERT_TRUE(r.exit_status) << arg;
    EXPECT_EQ(*r.exit_status, 0) << arg;
    EXPECT_EQ(r.output, kLabUsage) << arg;
  }
}

TEST(Usage, ListingForm) {
  Set set("/usr/bin/prog");
  set.text("name", "", "empty default is not shown");
  set.text("zero", "0", "a text \"0\" is not a zero");
  set.integer("count", 0, "zero is not shown");
  set.boolean("debug", true, "line one\nline two");
  set.boolean("x", false, "short");
  EXPECT_EQ(set.usage(),
            "Usage of /usr/bin/prog:\n"
            "  -count int\n"
            "    \tzero is not shown\n"
            "  -debug\n"
            "    \tline one\n"
            "    \tline two (default true)\n"
            "  -name string\n"
            "    \tempty default is not shown\n"
            "  -x\tshort\n"
            "  -zero string\n"
            "    \ta text \"0\" is not a zero (default \"0\")\n");
}

TEST(ParseOrExit, ExitsWithTheStatusAfterPrinting) {
  const char* bad[] = {"qarn-lab", "-port=x"};
  // EXPECT_EXIT runs the block in a child process, so std::exit() does not end the test run; the
  // pattern is matched against the child's standard error.
  EXPECT_EXIT(
      {
        LabOptions o;
        o.set.parse_or_exit(2, bad);
      },
      testing::ExitedWithCode(2), "invalid value \"x\" for flag -port: parse error\nUsage of qarn-lab:");
  const char* help[] = {"qarn-lab", "-h"};
  EXPECT_EXIT(
      {
        LabOptions o;
        o.set.parse_or_exit(2, help);
      },
      testing::ExitedWithCode(0), "Usage of qarn-lab:\n  -dbpath string");
  // Without an error the call returns, so this part runs in the test process itself.
  const char* good[] = {"qarn-lab", "-port", "9000", "rest"};
  LabOptions o;
  EXPECT_EQ(o.set.parse_or_exit(4, good), std::vector<std::string>{"rest"});
  EXPECT_EQ(o.port, 9000);
}

}  // namespace
}  // namespace qarn::flags
