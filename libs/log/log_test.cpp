/*
 * Checks log output at two levels. The formatting functions in detail take the time as an
 * argument, so their lines are compared with exact texts; real loggers run with standard error
 * caught in a pipe, and the lines with a time in them are matched by pattern. The remaining tests
 * cover how values and records become message text. Configuring the process logger cannot be
 * undone, so the test of the default form builds a TextLogger of its own instead of relying on
 * test order.
 */
#include "libs/log/log.hpp"
#include "libs/log/detail/format.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qarn::log {
namespace {

// Standard error redirected into a pipe that a reader thread drains, so that large writes
// really go through a pipe as they would on a device.
class CapturedStderr {
 public:
  // Descriptor 2 must end up as the pipe's sole write end, which is why the original fds[1] is
  // closed here. Were it left open, the reader would never see end of file and finish() would hang
  // in join().
  CapturedStderr() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    read_end_ = fds[0];
    // Reading has to go on while the test writes: a pipe holds a limited amount, and the
    // concurrency test sends about 8 MB (8 threads, 50 lines, 20000 letters), so its writers would
    // block for good without a reader.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(read_end_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~CapturedStderr() { finish(); }

  // Restores standard error and returns everything written meanwhile.
  std::string finish() {
    // A non-negative saved_ means the capture is still active. A test calls finish() and the
    // destructor calls it again; the second call skips the restoring and returns the same text.
    if (saved_ >= 0) {
      // Putting the saved descriptor back also closes the pipe's last write end, which ends the
      // reader's loop. The join must come after that, and read_end_ may be closed only once the
      // reader has stopped using it.
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
      reader_.join();
      close(read_end_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  // Belongs to the reader thread until finish() has joined it, so it needs no lock.
  std::string text_;
};

// Splits at line ends and drops them. A final line end adds no empty line, while empty lines in
// between are kept: "a\n\nb\n" gives "a", "" and "b". Text after the last line end counts as a
// line too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST(ProcessForm, GoldenLines) {
  // The expected caller text takes its line number from this same location, so the table keeps
  // matching when code above it moves. The class name in it is the one the TEST macro builds from
  // the suite and test names.
  const auto where = std::source_location::current();
  const std::string pos = "[2025-03-05 14:07:09.042]libs/log/log_test.cpp:" + std::to_string(where.line()) +
                          " qarn::log::ProcessForm_GoldenLines_Test::TestBody() ";
  struct Case {
    Level level;
    std::string message;
    std::string expected;
  };
  // The padding for a message of four characters, 44 - 4 = 40. The other cases follow the same
  // sum: "listen 53441" has 12 characters and takes 32 blanks, and "done\n", with one of its two
  // line ends kept, has 5 and takes 39.
  const std::string pad40(40, ' ');
  const std::vector<Case> cases = {
      {Level::kInfo, "listen 53441", "\x1b[36mINFO\x1b[0m" + pos + "listen 53441" + std::string(32, ' ') + " \n"},
      {Level::kError, "boom", "\x1b[31mERRO\x1b[0m" + pos + "boom" + pad40 + " \n"},
      {Level::kWarning, "w", "\x1b[33mWARN\x1b[0m" + pos + "w" + std::string(43, ' ') + " \n"},
      // exactly 44 and longer: no padding, one blank
      {Level::kInfo, std::string(44, 'x'), "\x1b[36mINFO\x1b[0m" + pos + std::string(44, 'x') + " \n"},
      {Level::kInfo, std::string(50, 'y'), "\x1b[36mINFO\x1b[0m" + pos + std::string(50, 'y') + " \n"},
      // one line end dropped, not two
      {Level::kInfo, "done\n", "\x1b[36mINFO\x1b[0m" + pos + "done" + pad40 + " \n"},
      {Level::kInfo, "done\n\n", "\x1b[36mINFO\x1b[0m" + pos + "done\n" + std::string(39, ' ') + " \n"},
      {Level::kInfo, "", "\x1b[36mINFO\x1b[0m" + pos + std::string(44, ' ') + " \n"},
      // padding counts characters, not bytes: four Chinese characters take 40 blanks
      {Level::kError, "挂载失败", "\x1b[31mERRO\x1b[0m" + pos + "挂载失败" + pad40 + " \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::format_line(c.level, c.message, where, "2025-03-05 14:07:09.042"), c.expected) << c.message;
  }
}

// The name cannot be found by cutting at the first parenthesis or the last blank: operator() has
// parentheses of its own, operator bool contains a blank, operator< has a bracket that opens no
// template arguments, and a member of a local class has its enclosing function's parameters in the
// middle.
TEST(ProcessForm, FunctionNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"int main(int, char**)", "main"},
      {"void qarn::api::RunServer(int, std::string)", "qarn::api::RunServer"},
      {"qarn::api::RunServer(int, std::string)::<lambda(int)>", "qarn::api::RunServer::{lambda}"},
      {"qarn::api::RunServer(int, std::string)::<lambda(int)>::<lambda()>",
       "qarn::api::RunServer::{lambda}::{lambda}"},
      {"std::vector<std::map<int, T> > qarn::api::tmpl(T) [with T = int]", "qarn::api::tmpl"},
      {"qarn::api::Foo::Foo()", "qarn::api::Foo::Foo"},
      {"qarn::api::Foo::~Foo()", "qarn::api::Foo::~Foo"},
      {"int qarn::api::Foo::bar() const", "qarn::api::Foo::bar"},
      {"bool qarn::api::Foo::operator()(int)", "qarn::api::Foo::operator()"},
      {"qarn::api::Foo::operator bool() const", "qarn::api::Foo::operator bool"},
      {"bool qarn::api::Foo::operator<(const qarn::api::Foo&) const", "qarn::api::Foo::operator<"},
      {"static const char* qarn::api::Foo::st()", "qarn::api::Foo::st"},
      {"void qarn::api::Box<T>::put(T) [with T = std::__cxx11::basic_string<char>]", "qarn::api::Box::put"},
      {"void qarn::api::{anonymous}::anon()", "qarn::api::anon"},
      {"qarn::api::<lambda()>", "qarn::api::{lambda}"},
      {"void main(int, char**)::Local::m()", "main::Local::m"},
      {"std::string qarn::x::name[abi:cxx11]() const", "qarn::x::name"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(detail::function_display_name(raw), want) << raw;
}

// The default source_location argument is evaluated where info() is called, so the caller reported
// is the lambda inside this function.
void log_from_lambda() {
  [] { info("from a lambda"); }();
}

TEST(ProcessForm, RealLineThroughConfiguredLogger) {
  CapturedStderr capture;
  configure();
  // The error() call must stay on the very next line. Anything put between the two, even a
  // comment, makes the expected number wrong.
  const int line = __LINE__ + 1;
  error("api server: failed\n");
  log_from_lambda();
  auto lines = lines_of(capture.finish());
  ASSERT_EQ(lines.size(), 2u);
  // The message without its line end has 18 characters, hence 26 blanks up to 44 and then the one
  // closing blank. The line end itself was removed by lines_of().
  std::regex actual(R"(\x1b\[31mERRO\x1b\[0m\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\])"
                    R"(libs/log/log_test\.cpp:(\d+) qarn::log::ProcessForm_RealLineThroughConfiguredLogger_Test::TestBody\(\) )"
                    R"(api server: failed {26} )");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, actual)) << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(line));
  EXPECT_NE(lines[1].find("libs/log/log_test.cpp:"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" qarn::log::log_from_lambda::{lambda}() from a lambda "), std::string::npos) << lines[1];
}

// The stamps with colons come out quoted, while "t" and "plain-word" hold only permitted
// characters and stay bare. In the terminal form the message has 26 characters, so 18 blanks fill
// it up to 44.
TEST(DefaultForm, GoldenLines) {
  EXPECT_EQ(detail::format_logfmt_line(Level::kInfo, "release version:  0123abcd", "2025-03-05T14:07:09+08:00"),
            "time=\"2025-03-05T14:07:09+08:00\" level=info msg=\"release version:  0123abcd\"\n");
  EXPECT_EQ(detail::format_logfmt_line(Level::kWarning, "plain-word", "2025-03-05T14:07:09Z"),
            "time=\"2025-03-05T14:07:09Z\" level=warning msg=plain-word\n");
  EXPECT_EQ(detail::format_logfmt_line(Level::kError, "say \"hi\"\n", "t"), "time=t level=error msg=\"say \\\"hi\\\"\"\n");
  EXPECT_EQ(detail::format_terminal_line(Level::kInfo, "release version:  0123abcd", 3),
            "\x1b[36mINFO\x1b[0m[0003] release version:  0123abcd" + std::string(18, ' ') + " \n");
}

TEST(DefaultForm, UnconfiguredLoggerOffTerminalWritesLogfmt) {
  TextLogger logger;  // a fresh logger, in the default form
  // While this capture lives, standard error is a pipe and not a terminal, which selects the
  // logfmt form even when the tests are started from a terminal.
  CapturedStderr capture;
  logger.info(joined("release version:", "0123abcd"));
  auto out = capture.finish();
  std::regex form(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="release version: 0123abcd"\n)re");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
}

TEST(Lines, ConcurrentLinesNeverInterleave) {
  TextLogger logger;
  logger.configure();
  // Lines far above a pipe's atomic write size, each of one repeated letter.
  constexpr int kThreads = 8, kPerThread = 50;
  constexpr std::size_t kLength = 20000;
  CapturedStderr capture;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&logger, t] {
      // One letter per thread makes a torn write visible: a foreign piece inside a line brings a
      // second letter into its body.
      std::string message(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) logger.warning(message);
    });
  }
  // Every writer must be done before finish() restores standard error, or late lines would go to
  // the real one and be missing from the count.
  for (auto& w : workers) w.join();
  auto lines = lines_of(capture.finish());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with("\x1b[33mWARN\x1b[0m[")) << line.substr(0, 80);
    ASSERT_TRUE(line.ends_with(" ")) << line.substr(line.size() - 80);
    // The message is longer than 44 characters and gets no padding, so the body is the kLength
    // characters in front of the closing blank.
    auto body = line.substr(line.size() - 1 - kLength, kLength);
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "mixed line";
  }
}

// The pattern has to match the whole capture, so a line written by info() would fail the test as
// well.
TEST(Named, ErrorCarriesNameAndInfoIsDropped) {
  Named brcleaner("brcleaner");
  CapturedStderr capture;
  brcleaner.info("not written");
  brcleaner.error("failed to mount /dev/sdb1");
  auto out = capture.finish();
  std::regex form(R"re(time="[^"]+" level=error msg="failed to mount /dev/sdb1" system=brcleaner\n)re");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
}

// An empty value still gets its separating blank, so the "GET" case ends in one.
TEST(Messages, Joined) {
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {joined("release version: ", "abc"), "release version:  abc"},  // two blanks
      {joined("release version:", "abc"), "release version: abc"},
      {joined(500, "GET", "/fanctl/get", ""), "500 GET /fanctl/get "},
      {joined("listen", 53441), "listen 53441"},
      {joined(Error("no such file"), 3.5, true), "no such file 3.5 true"},
      {joined("list", std::vector<int>{1, 2, 3}), "list [1 2 3]"},
      {joined(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The blank depends on both neighbours. In the last case 1.5 follows text and gets none, while 2
// follows a number and gets one: "s1.5 2".
TEST(Messages, RunTogether) {
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {run_together("api server: ", Error("listen tcp :8080: address in use")),
       "api server: listen tcp :8080: address in use"},
      {run_together("port", 8080), "port8080"},
      {run_together(1, 2), "1 2"},               // two numbers: one blank
      {run_together(1, "x", 2), "1x2"},          // text between: none
      {run_together(Error("e"), 7), "e 7"},      // an error is not text
      {run_together("a", "b"), "ab"},
      {run_together(std::string("s"), 1.5, 2u), "s1.5 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The pairs 100000 and 1e6, and 0.0001 and 0.00001, sit on either side of the two points where the
// exponent form begins.
TEST(Messages, FloatPlainForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"}, {3.5, "3.5"}, {0.1, "0.1"}, {100000.0, "100000"}, {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.25, "-2.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {std::nan(""), "NaN"}, {1e21, "1e+21"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(detail::plain(v), want) << v;
}

// Declared records in log lines: "%v" with the values alone, "%+v" with the field names at
// every depth; an absent text reads <nil>, an absent list []; JSON-only constants stay out.
// The fields are named as the design's records name theirs, since "%+v" prints them.
// NOLINTBEGIN(readability-identifier-naming)
struct Span {
  std::int64_t Lo = 0, Hi = 0;
};
constexpr auto record_fields(std::type_identity<Span>) {
  using R = Span;
  // Each field has two names. The plain form with names prints the member's own, as in "{Lo:1
  // Hi:-2}", not the lower-case one given here.
  return json::record("Span", QARN_FIELD(Lo, "lo"), QARN_FIELD(Hi, "hi"));
}

// Passed with the When field to give it a text of its own: 7 is written as "t7" in both plain
// forms.
struct Stamp {
  static void plain(std::string& out, int v) { out += "t" + std::to_string(v); }
};

struct Item {
  std::string Name;
  std::optional<std::string> Note;
  std::optional<std::vector<std::string>> Tags;
  double Share = 0;
  bool On = false;
  Span Range;
  std::vector<Span> Spans;
  int When = 0;
};
// NOLINTEND(readability-identifier-naming)
constexpr auto record_fields(std::type_identity<Item>) {
  using R = Item;
  return json::record("Item", QARN_FIELD(Name, "name"), json::constant("kind", "item"), QARN_FIELD(Note, "note"),
                      QARN_FIELD(Tags, "tags"), QARN_FIELD(Share, "share"), QARN_FIELD(On, "on"),
                      QARN_FIELD(Range, "range"), QARN_FIELD(Spans, "spans"), QARN_FIELD(When, "when", Stamp));
}

TEST(Messages, RecordPlainForms) {
  // With defaults, Name is empty but keeps its place, which is why the expected text has a blank
  // right after the opening brace.
  Item empty;
  EXPECT_EQ(fmt::format("{}", empty), "{ <nil> [] 0 false {0 0} [] t0}");
  EXPECT_EQ(fmt::format("{:+}", empty), "{Name: Note:<nil> Tags:[] Share:0 On:false Range:{Lo:0 Hi:0} Spans:[] When:t0}");
  Item full{.Name = "a b", .Note = "n", .Tags = std::vector<std::string>{"x", "y"}, .Share = 2244608, .On = true,
            .Range = {1, -2}, .Spans = {{3, 4}, {5, 6}}, .When = 7};
  EXPECT_EQ(fmt::format("{}", full), "{a b n [x y] 2.244608e+06 true {1 -2} [{3 4} {5 6}] t7}");
  EXPECT_EQ(fmt::format("{:+}", full),
            "{Name:a b Note:n Tags:[x y] Share:2.244608e+06 On:true Range:{Lo:1 Hi:-2} "
            "Spans:[{Lo:3 Hi:4} {Lo:5 Hi:6}] When:t7}");
  EXPECT_EQ(plain(full.Spans, true), "[{Lo:3 Hi:4} {Lo:5 Hi:6}]");
  EXPECT_EQ(joined("got", full.Range), "got {1 -2}");
}

// Inputs holding a NUL are built with an explicit length, since a string made from a plain literal
// would end there. Some literals are split, as in "\xa8" "b", because a hex escape would otherwise
// take the following letter as a further digit. Invalid UTF-8 is escaped byte by byte, so a cut
// sequence of two bytes gives two \x escapes.
TEST(Messages, Quote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tline\n", "\"tab\\tline\\n\""},
      {"\t\r\n\a\b\f\v", R"("\t\r\n\a\b\f\v")"},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\x7f", "\"\\x7f\""},
      {"中文", "\"中文\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600 outside the basic plane
      {"\xc2\x85", "\"\\u0085\""},  // a C1 control character
      // Characters that print as nothing or could be mistaken for a line end.
      {"\xc2\xad", R"("\u00ad")"},
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},  // noncharacters
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"bad\xff", "\"bad\\xff\""},
      {"\xff" "ok", R"("\xffok")"},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},  // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

}  // namespace
}  // namespace qarn::log
