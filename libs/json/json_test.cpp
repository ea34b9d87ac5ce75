/*
 * Compares exact encoded text and exact error messages for the JSON writer, the two parsers and
 * the reading of declared records. Writer cases drive a fresh Writer through a callback and take
 * its text with finish(). Reading cases parse a text, pair the value with that same text in a
 * Source, then read or describe members through the pair; both must outlive the Source, which
 * borrows them. Record cases declare small structs through record_fields and pass them to encode
 * and decode under several ReadStyles. The local time zone is process-wide state, so it is changed
 * through a guard that puts it back.
 */
#include "libs/json/json.hpp"
#include "libs/json/record.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <variant>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qarn::json {
namespace {

using namespace std::chrono;

struct Point {
  int x = 0;
  std::optional<std::string> label;
};
// The generic overloads for vectors and maps call write_json unqualified, so this one is found by
// argument-dependent lookup. It has to stay in the same namespace as Point.
void write_json(Writer& w, const Point& p) {
  w.begin_object();
  w.field("x", p.x);
  // An empty optional is written as null rather than left out, so the label key is present in both
  // states.
  w.field("label", p.label);
  w.end_object();
}

// Sets the process's local zone for one test (a POSIX zone rule needs no zone database).
class LocalZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer hold it afterwards. POSIX zone rules count westwards: "<+08>-8" names a zone eight
  // hours ahead of UTC.
  explicit LocalZone(const char* rule) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", rule, 1);
    // Makes the C library take up the new TZ now; the local-time functions may otherwise go on
    // using the zone they read before.
    tzset();
  }
  // Puts back exactly what was there: a TZ that was not set is removed again, since an unset
  // variable and an empty one are different states. The second tzset makes the restored zone take
  // effect for later tests in the process.
  ~LocalZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at construction; a TZ set to an empty text is kept as an empty
  // string.
  std::optional<std::string> saved_;
};

// The sum is counted in nanoseconds because frac is, and is then cast to the clock's own tick. A
// coarser tick would cut digits off, so the nine-digit case below needs a system clock that counts
// nanoseconds.
system_clock::time_point at(sys_days day, hours h, minutes m, seconds s, nanoseconds frac = nanoseconds(0)) {
  return time_point_cast<system_clock::duration>(day + h + m + s + frac);
}

// One row of the writer table: write drives an empty Writer, and want is the complete output,
// including the quotes around a string.
struct WriteCase {
  const char* name;
  std::function<void(Writer&)> write;
  const char* want;
};

TEST(Writer, WritesValuesAsTheSystemDoes) {
  const WriteCase cases[] = {
      {"html characters escaped", [](Writer& w) { w.string("<a href=\"x\">&</a>"); },
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"backslash and control characters", [](Writer& w) { w.string("a\\b\n\r\t\x01\x1f"); },
       R"("a\\b\n\r\t\u0001\u001f")"},
      {"line and paragraph separators", [](Writer& w) { w.string("x\u2028y\u2029z"); }, R"("x\u2028y\u2029z")"},
      {"valid multibyte text kept", [](Writer& w) { w.string("héllo 加载 😀"); }, "\"héllo 加载 😀\""},
      {"invalid bytes replaced one by one", [](Writer& w) { w.string("a\xff\xfe" "b"); }, R"("a\ufffd\ufffdb")"},
      {"truncated sequence replaced", [](Writer& w) { w.string("a\xe4\xb8"); }, R"("a\ufffd\ufffd")"},
      {"surrogate encoding rejected", [](Writer& w) { w.string("\xed\xa0\x80"); }, R"("\ufffd\ufffd\ufffd")"},
      {"overlong encoding rejected", [](Writer& w) { w.string("\xc0\xaf"); }, R"("\ufffd\ufffd")"},
      {"escapes in keys", [](Writer& w) { w.begin_object(); w.field("<k>", 1); w.end_object(); },
       R"({"\u003ck\u003e":1})"},
      {"map keys sorted", [](Writer& w) { write_json(w, std::map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 3}}); },
       R"({"B":3,"a":1,"b":2})"},
      {"empty containers", [](Writer& w) { w.begin_array(); w.begin_object(); w.end_object(); w.begin_array(); w.end_array(); w.end_array(); },
       "[{},[]]"},
      {"nested records, null optionals",
       [](Writer& w) {
         // Passes through three overloads: the map writes "p", the vector opens the list, and the
         // overload for Point writes the elements. The keys x and label keep the order of the
         // calls, unlike map keys, which come sorted.
         write_json(w, std::map<std::string, std::vector<Point>>{{"p", {Point{1, "one"}, Point{-2, std::nullopt}}}});
       },
       R"({"p":[{"x":1,"label":"one"},{"x":-2,"label":null}]})"},
      {"absent list is null, empty list is []",
       [](Writer& w) {
         w.begin_object();
         // The optional decides between null and a list: without a value it gives null, while the
         // plain vector on the next line gives [] although it holds nothing either.
         w.field("absent", std::optional<std::vector<int>>());
         w.field("empty", std::vector<int>());
         w.end_object();
       },
       R"({"absent":null,"empty":[]})"},
      {"integers", [](Writer& w) { write_json(w, std::vector<std::int64_t>{0, -7, INT64_MIN}); w.unsigned_integer(UINT64_MAX); },
       "[0,-7,-9223372036854775808]18446744073709551615"},
      {"booleans and raw", [](Writer& w) { w.begin_array(); w.boolean(true); w.raw(R"({"k":[1]})"); w.null(); w.end_array(); },
       R"([true,{"k":[1]},null])"},
      {"0.1", [](Writer& w) { w.number(0.1); }, "0.1"},
      {"100", [](Writer& w) { w.number(100); }, "100"},
      {"negative zero", [](Writer& w) { w.number(-0.0); }, "-0"},
      {"1e20 stays plain", [](Writer& w) { w.number(1e20); }, "100000000000000000000"},
      {"1e21", [](Writer& w) { w.number(1e21); }, "1e+21"},
      {"1e-6 stays plain", [](Writer& w) { w.number(1e-6); }, "0.000001"},
      {"1e-7", [](Writer& w) { w.number(1e-7); }, "1e-7"},
      {"1.5e-10", [](Writer& w) { w.number(1.5e-10); }, "1.5e-10"},
      {"-1.2345e300", [](Writer& w) { w.number(-1.2345e300); }, "-1.2345e+300"},
      {"shortest round trip", [](Writer& w) { w.number(0.1 + 0.2); }, "0.30000000000000004"},
      {"float 0.1 in float form", [](Writer& w) { w.number32(0.1f); }, "0.1"},
      {"float 3.4e38", [](Writer& w) { w.number32(3.4e38f); }, "3.4e+38"},
      {"float 1e-7", [](Writer& w) { w.number32(1e-7f); }, "1e-7"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    // finish() can be called on an rvalue only, so the writer is given up here and a new one is
    // made for the next row.
    auto got = std::move(w).finish();
    // Stops the test before *got is read from a failed result. The streamed error() is evaluated
    // only when the assertion fails, so it is not touched on success.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The bad number stands between two good ones inside a list inside a map. The failure has to
// survive the later writes of 2.0 and the closing brackets, and finish() must hand out the message
// instead of partial text.
TEST(Writer, NonFiniteNumberFailsTheWholeValue) {
  struct {
    double value;
    const char* message;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto got = encode(std::map<std::string, std::vector<double>>{{"a", {1.0, c.value, 2.0}}});
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  Writer w;
  // Floats take their own path through number32, so the failure is checked there too, this time
  // through failed() without finishing the writer.
  w.number32(-std::numeric_limits<float>::infinity());
  EXPECT_TRUE(w.failed());
}

TEST(Writer, TimesInRfc3339WithTheLocalOffset) {
  struct Case {
    const char* zone;
    system_clock::time_point t;
    const char* want;
  };
  const sys_days day = 2025y / 3 / 5;
  // Worked values: 06:07:09 UTC at +08:00 is 14:07:09; 02:00 at -05:30 falls on the day before, at
  // 20:30. 500us is .000500 and loses its trailing zeros, giving .0005. The last row lies 0.1 s
  // before the epoch, so the seconds must round down to -1 with a fraction of .9; rounding towards
  // zero would give a negative fraction.
  const Case cases[] = {
      {"UTC0", at(day, 6h, 7min, 9s), R"("2025-03-05T06:07:09Z")"},
      {"UTC0", at(day, 6h, 7min, 9s, 42ms), R"("2025-03-05T06:07:09.042Z")"},
      {"UTC0", at(day, 6h, 7min, 9s, 123456789ns), R"("2025-03-05T06:07:09.123456789Z")"},
      {"UTC0", at(day, 6h, 7min, 9s, 500us), R"("2025-03-05T06:07:09.0005Z")"},
      {"<+08>-8", at(day, 6h, 7min, 9s, 42ms), R"("2025-03-05T14:07:09.042+08:00")"},
      {"<-0530>5:30", at(day, 2h, 0min, 0s), R"("2025-03-04T20:30:00-05:30")"},
      {"UTC0", at(sys_days(1969y / 12 / 31), 23h, 59min, 59s, 900ms), R"("1969-12-31T23:59:59.9Z")"},
  };
  for (const auto& c : cases) {
    // Must be alive while encode runs, since the offset is taken from the process's zone when the
    // time is written. Being local to the loop body, it restores the old zone before the next row
    // sets its own.
    LocalZone zone(c.zone);
    auto got = encode(c.t);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.zone;
  }
}

// "EOF" marks a body with no value at all. A body that starts a value and breaks off, such as "{",
// must give some other message, so a caller can tell the two apart; the parser's own wording is
// left open here.
TEST(Parse, EmptyBodyIsEofAndMalformedJsonFails) {
  for (std::string_view body : {"", " \r\n\t "}) {
    auto v = parse(body);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "EOF");
  }
  for (std::string_view body : {"{", "{\"a\":}", "[1,]", "nul", "{'a':1}"}) {
    auto v = parse(body);
    ASSERT_FALSE(v.has_value()) << body;
    EXPECT_FALSE(v.error().message().empty()) << body;
    EXPECT_NE(v.error().message(), "EOF") << body;
  }
}

// Content after the first value does not fail, not even text that is no JSON. The bare 42 covers a
// number that ends with the input, where no following character tells the parser that its digits
// are complete.
TEST(Parse, ReadsTheFirstValueOnly) {
  auto v = parse(R"( {"a":1} {"b":2} trailing)");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(boost::json::serialize(*v), R"({"a":1})");
  auto n = parse("42");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->as_int64(), 42);
}

// Reads the member key of a document as a declared record reads its field: the key matched as
// find_member matches it, an absent member leaving out as it is.
template <class T>
Result<void> read_field(const Source& doc, std::string_view key, T& out) {
  // as_object requires the document's root to be an object, so documents of other types are tested
  // through decode or type_error instead.
  const boost::json::value* m = find_member(doc.root->as_object(), key);
  // An absent member counts as success and leaves out untouched, so the caller's default stays in
  // place.
  if (!m) return {};
  return Reader(ReadStyle{}, "value", doc).read_member(key, *m, out);
}

// "NAME" is reached by the case-blind match. For speed, the earlier "Speed":3 also matches that
// way, yet the exact key behind it wins, so the result is 4 and not 3.
TEST(Read, MatchesKeysIgnoringCaseAndPrefersExactMatch) {
  const std::string_view text = R"({"NAME":"upper","Speed":3,"speed":4,"unknown":[1,2]})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  const Source doc{text, &*v};
  std::string name;
  std::int64_t speed = 0;
  ASSERT_TRUE(read_field(doc, "name", name).has_value());
  ASSERT_TRUE(read_field(doc, "speed", speed).has_value());
  EXPECT_EQ(name, "upper");
  EXPECT_EQ(speed, 4);
}

TEST(Read, MissingOrNullLeavesTheValueAndWrongTypesFailClearly) {
  const std::string_view text =
      R"({"s":1,"b":"yes","i":1.5,"big":18446744073709551615,"d":"x","huge":-1e400,"l":["a",2],"n":null,"list":null})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  const Source doc{text, &*v};
  std::string s = "kept";
  bool b = false;
  std::int64_t i = 7;
  double d = 0;
  std::vector<std::string> l{"kept"};

  EXPECT_TRUE(read_field(doc, "absent", s).has_value());
  // Null acts by target type: a string keeps its old value, while a list is emptied, as the next
  // read shows.
  EXPECT_TRUE(read_field(doc, "n", s).has_value());
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(read_field(doc, "list", l).has_value());
  EXPECT_TRUE(l.empty());

  // The readings run while this array is built, before the loop looks at their messages.
  // 18446744073709551615 is 2^64-1, above the int64 maximum, and -1e400 is beyond the range of
  // double, so its name must come from the source text. In the list the second element fails, and
  // the message carries the list's key with the element's type.
  struct {
    Result<void> got;
    const char* message;
  } failures[] = {
      {read_field(doc, "s", s), R"(json: cannot unmarshal number 1 into field "s" of type string)"},
      {read_field(doc, "b", b), R"(json: cannot unmarshal string into field "b" of type bool)"},
      {read_field(doc, "i", i), R"(json: cannot unmarshal number 1.5 into field "i" of type int64)"},
      {read_field(doc, "big", i), R"(json: cannot unmarshal number 18446744073709551615 into field "big" of type int64)"},
      {read_field(doc, "d", d), R"(json: cannot unmarshal string into field "d" of type double)"},
      {read_field(doc, "huge", d), R"(json: cannot unmarshal number -1e400 into field "huge" of type double)"},
      {read_field(doc, "l", l), R"(json: cannot unmarshal number 2 into field "l" of type string)"},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.got.has_value()) << f.message;
    EXPECT_EQ(f.got.error().message(), f.message);
  }
  // Two failed readings into i, one of a fraction and one of a number too large, have left its
  // starting value alone.
  EXPECT_EQ(i, 7);

  // A document of another type than the object its fields are read from.
  std::map<std::string, std::string> fields;
  EXPECT_EQ(decode(parse("[1]").value(), "[1]", fields, ReadStyle{}).error().message(),
            "json: cannot unmarshal array into value of type object");
}

// A bad sequence is never collapsed into one replacement: F0 9F 98 before "!" gives three U+FFFD,
// and the "!" survives as a character of its own. F4 90 80 80 would encode U+110000, the first
// value past the Unicode range.
TEST(Read, ValidUtf8ReplacesEachBadByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\x80x\xfe", "\uFFFDx\uFFFD"},                      // stray bytes
      {"\xf0\x9f\x98!", "\uFFFD\uFFFD\uFFFD!"},              // cut short
      {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},                // overlong "/"
      {"\xed\xbf\xbf", "\uFFFD\uFFFD\uFFFD"},                // a surrogate's encoding
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(valid_utf8(in), want) << in;
}

TEST(Read, TypeErrorNamesTheValueFound) {
  // Number rows keep the spelling of the text, which the parsed value cannot give back: 1.50 and
  // 1.5 are the same double, 1e-400 underflows to zero, and 18446744073709551616 is 2^64, one more
  // than uint64 can hold.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", "null"},
      {"true", "bool"},
      {R"("x")", "string"},
      {"[]", "array"},
      {"{}", "object"},
      {"-1", "number -1"},
      {"18446744073709551615", "number 18446744073709551615"},
      {"1.0", "number 1.0"},
      {"1e21", "number 1e21"},
      {"1e-7", "number 1e-7"},
      {"1.50", "number 1.50"},
      {"1e400", "number 1e400"},
      {"-1E400", "number -1E400"},
      {"1e-400", "number 1e-400"},
      {"-0", "number -0"},
      {"18446744073709551616", "number 18446744073709551616"},
  };
  for (const auto& [text, what] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    const Source doc{text, &*v};
    EXPECT_EQ(type_error(*v, "k", "int64", doc).message(),
              "json: cannot unmarshal " + std::string(what) + R"( into field "k" of type int64)");
    EXPECT_EQ(type_error(*v, "", "T", doc).message(),
              "json: cannot unmarshal " + std::string(what) + " into value of type T");
  }
}

TEST(Read, NumbersAreNamedAsWrittenWhereverTheyStand) {
  // Nested, repeated keys (the last one counts), and a number written as the writer would.
  const char* text = R"({"a":[1.50,{"b":-0}],"c":1e400,"c":2.50,"d":{"e":1.5,"e":1E2},"f":1.5,"g":1.25,"g":1.0,)"
                     R"("h":1e400,"h":5})";
  // Both parsers are run on the same text because the look-up in the text has to agree with either
  // one about which repeated key counts.
  for (const auto& parsed : {parse(text), parse_document(text)}) {
    ASSERT_TRUE(parsed.has_value());
    const boost::json::value& v = *parsed;
    // The pairs hold references on purpose. A copied value would lie outside the document and be
    // named in the writer's form, so 1.50 would come out as 1.5.
    const std::pair<const boost::json::value&, std::string_view> cases[] = {
        {v.at("a").at(0), "number 1.50"}, {v.at("a").at(1).at("b"), "number -0"}, {v.at("c"), "number 2.50"},
        {v.at("d").at("e"), "number 1E2"}, {v.at("f"), "number 1.5"},            {v.at("g"), "number 1.0"},
        {v.at("h"), "number 5"},
    };
    for (const auto& [value, what] : cases) EXPECT_EQ(describe(value, {text, &v}), what);
  }
}

TEST(Read, NumbersAreFoundAgainInTheTextWhateverSurroundsThem) {
  // The value sought, as a path from the root: keys and places.
  using Path = std::vector<std::variant<const char*, std::size_t>>;
  struct Case {
    const char* text;
    Path path;
    const char* what;
  };
  const Case cases[] = {
      {"1.50", {}, "number 1.50"},
      {"[1.50] [2.50]", {0u}, "number 1.50"},
      {R"({"a\u0062": 1.50, "ab\"": 2.50})", {"ab"}, "number 1.50"},
      {R"({"ab\"": 2.50, "ab": 1.50})", {"ab\""}, "number 2.50"},
      {R"([[1.0, 2.0], {"x": [3.0]}, 4.0, "5.0", null, true, 6.0])", {6u}, "number 6.0"},
      {R"([[1.0, 2.0], {"x": [3.0]}, 4.0])", {1u, "x", 0u}, "number 3.0"},
      {R"({"x": {"y": 1.50}, "x": {"y": 2.50, "z": 3}})", {"x", "y"}, "number 2.50"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    // Walks by pointer so that the value reached is the one inside the document; describe would
    // not find a copy there.
    const boost::json::value* at = &*v;
    for (const auto& step : c.path) {
      if (std::holds_alternative<std::size_t>(step)) at = &at->at(std::get<std::size_t>(step));
      else at = &at->at(std::get<const char*>(step));
    }
    EXPECT_EQ(describe(*at, {c.text, &*v}), c.what) << c.text;
  }

  // Comments are skipped where the document's reading allowed them.
  boost::json::parse_options lenient;
  lenient.allow_comments = true;
  lenient.allow_trailing_commas = true;
  // The numbers in the comments must not be taken for elements, and the comma after 8.0 must not
  // shift the count of places. describe is not told the options: it gets the text and the root
  // alone.
  const std::string_view commented = "// 9.0\n[/* 8.0, */ 1.50, ]";
  auto v = parse_document(commented, lenient);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(describe(v->at(0), {commented, &*v}), "number 1.50");
}

// The text names a number only while the value still stands in the document and still matches what
// was written. After an assignment or a copy, the writer's form takes over.
TEST(Read, ANumberAssignedSinceOrCopiedOutIsNamedInTheWritersForm) {
  const std::string_view text = R"({"a": 1.50, "b": [1.0, -0]})";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  boost::json::value& v = *parsed;
  const Source doc{text, &v};
  boost::json::object& obj = v.as_object();

  EXPECT_EQ(describe(obj["a"], doc), "number 1.50");  // a look-up that could insert
  // Inserting can move the object's members to new storage, so pointers to them taken earlier may
  // dangle. The reads that follow look "a" and "b" up again, while doc.root stays valid because v
  // itself does not move.
  obj["c"] = 7;                                       // members may move
  EXPECT_EQ(describe(obj["a"], doc), "number 1.50");
  EXPECT_EQ(describe(obj["b"].as_array()[1], doc), "number -0");
  obj["a"] = 2.5;
  EXPECT_EQ(describe(obj["a"], doc), "number 2.5");
  // Equal value is not enough: the text says 1.0, a double, and the member now holds an integer,
  // so it is named "number 1".
  obj["b"].as_array()[0] = 1;  // the same number, now an integer
  EXPECT_EQ(describe(obj["b"].as_array()[0], doc), "number 1");
  EXPECT_EQ(describe(obj["c"], doc), "number 7");  // not in the text at all

  // The copy lies outside the document and has lost the sign: a double negative zero would be
  // written as -0, so the result 0 shows that -0 was parsed as an integer.
  const boost::json::value copy = obj["b"].as_array()[1];
  EXPECT_EQ(describe(copy, doc), "number 0");
  EXPECT_EQ(describe(copy, {}), "number 0");
}

TEST(Read, ParseDocumentTakesOneValueOnly) {
  // Unlike parse, an empty text here gives the parser's "incomplete JSON" and not "EOF", and a
  // second value is an error. The last text nests deeper than the default parse options allow.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"", "incomplete JSON"},
      {"{} {}", "extra data"},
      {"[1,", "incomplete JSON"},
      {std::string_view("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"), "too deep"},
  };
  for (const auto& [text, message] : failures) {
    auto v = parse_document(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().message(), message) << text;
  }
  // Blanks on both sides are accepted. 1e400 is too large for a double but does not fail the
  // parse; it is still named by its text afterwards.
  const std::string_view text = " [1e400] \n";
  auto v = parse_document(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(describe(v->at(0), {text, &*v}), "number 1e400");
}

TEST(Read, TypedValues) {
  const std::string_view text = R"({"s":"text","b":true,"i":-3,"d":2,"l":["a","b"]})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  const Source doc{text, &*v};
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  // The document has the integer 2 for this one; a double accepts it and becomes 2.0.
  double d = 0;
  std::vector<std::string> l;
  ASSERT_TRUE(read_field(doc, "s", s) && read_field(doc, "b", b) && read_field(doc, "i", i) && read_field(doc, "d", d) && read_field(doc, "l", l));
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(d, 2.0);
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
}


// ---- declared records ----

// A text kept in upper case in the record and written in lower case: a codec at work.
struct Lower {
  // The write half of the codec builds a new text and leaves the record's value in upper case. The
  // cast to unsigned char is needed because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  static void write(Writer& w, const std::string& v) {
    std::string out;
    for (char c : v) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    w.string(out);
  }
  // The type is checked before out is cleared, so a mismatch leaves the old text in place.
  // Target::kScalar puts the failure under the style's rule for scalars: with number texts
  // switched off for containers alone, a tag of 5 is still reported as "number 5".
  static Result<void> read(Reader& r, const boost::json::value& v, std::string& out) {
    if (!v.is_string()) return fail(r.mismatch(v, "lower-case text", Reader::Target::kScalar));
    out.clear();
    for (char c : v.get_string()) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {};
  }
};

struct Part {
  std::uint32_t count = 0;
  std::string Tag;
};
// Found by argument-dependent lookup through the type_identity argument, so it must stand in the
// namespace of Part. The name "Part" appears in messages when the style asks for record names, and
// the extra argument Lower routes the tag through that codec.
constexpr auto record_fields(std::type_identity<Part>) {
  using R = Part;
  return record("Part", QARN_FIELD(count, "count"), QARN_FIELD(Tag, "tag", Lower));
}

struct Whole {
  std::string Name;
  std::optional<std::string> note;
  Part first;
  std::vector<Part> parts;
  std::map<std::string, std::int64_t> sizes;
  double ratio = 0;
};
constexpr auto record_fields(std::type_identity<Whole>) {
  using R = Whole;
  // The order here is both the order of the output and the order of reading, which decides the
  // failure reported when several members are wrong. The constant writes "kind":"whole" without a
  // struct member behind it, and a document without that key still reads.
  return record("Whole", QARN_FIELD(Name, "name"), constant("kind", "whole"), QARN_FIELD(note, "note"),
                QARN_FIELD(first, "first"), QARN_FIELD(parts, "parts"), QARN_FIELD(sizes, "sizes"),
                QARN_FIELD(ratio, "ratio"));
}

struct Deep {
  std::int64_t depth = 0;
  std::vector<Part> parts;
};
constexpr auto record_fields(std::type_identity<Deep>) {
  using R = Deep;
  // Dots in a key lead through nested objects: depth is read from the member inner of the member
  // outer. The two fields share the prefix outer and are looked up separately.
  return record("Deep", QARN_FIELD(depth, "outer.inner.depth"), QARN_FIELD(parts, "outer.parts"));
}

TEST(Record, WritesEveryFieldInDeclarationOrderAndReadsItBack) {
  Whole w{"a<b", std::nullopt, {1, "AB"}, {{2, ""}, {0, "X"}}, {{"z", 1}, {"a", -2}}, 0.5};
  // The map was filled with z first and still comes out with a first, and the tag AB is lowered by
  // its codec.
  const std::string text = R"({"name":"a\u003cb","kind":"whole","note":null,"first":{"count":1,"tag":"ab"},)"
                           R"("parts":[{"count":2,"tag":""},{"count":0,"tag":"x"}],"sizes":{"a":-2,"z":1},"ratio":0.5})";
  EXPECT_EQ(encode(w).value(), text);

  Whole back;
  // Old contents are planted so that the reading must remove them: a value the null has to clear,
  // and three list elements where the document has two.
  back.note = "stale";
  back.parts = {{9, ""}, {9, ""}, {9, ""}};
  ASSERT_TRUE(decode(parse(text).value(), text, back, ReadStyle{}));
  EXPECT_EQ(back.Name, "a<b");
  EXPECT_FALSE(back.note);  // null resets
  EXPECT_EQ(back.first.Tag, "AB");
  ASSERT_EQ(back.parts.size(), 2u);  // the list replaced, not merged
  EXPECT_EQ(back.parts[0].count, 2u);
  EXPECT_EQ(back.parts[1].Tag, "X");
  EXPECT_EQ(back.sizes, (std::map<std::string, std::int64_t>{{"a", -2}, {"z", 1}}));
  EXPECT_EQ(back.ratio, 0.5);

  Whole kept;
  kept.Name = "kept";
  kept.ratio = 2;
  // Null leaves a plain string and a plain double as they were, whereas the optional above was
  // reset by it. A null list element still takes up a place and gives a default Part with count 0.
  // Keys match in any case, and the unknown "other" is ignored.
  const std::string_view partial = R"({"NAME": null, "Ratio": null, "parts": [null, {"COUNT": 3}], "other": 1})";
  ASSERT_TRUE(decode(parse(partial).value(), partial, kept, ReadStyle{}));
  EXPECT_EQ(kept.Name, "kept");
  EXPECT_EQ(kept.ratio, 2);
  ASSERT_EQ(kept.parts.size(), 2u);
  EXPECT_EQ(kept.parts[0].count, 0u);
  EXPECT_EQ(kept.parts[1].count, 3u);
}

TEST(Record, FailuresAreWordedAsTheStyleSays) {
  // The three styles differ in how the place, the type and the number are named. The default
  // quotes the innermost key and uses general type words; kNamed uses record and element names and
  // drops the number's text where a container was expected; kDotted gives the whole path and drops
  // the text for wrong types.
  constexpr ReadStyle kQuoted{};
  constexpr ReadStyle kNamed{.record_names = true, .element_names = true, .number_text_for_containers = false};
  constexpr ReadStyle kDotted{.dotted_paths = true, .number_text_for_scalars = false,
                             .number_text_for_containers = false};
  struct Case {
    const char* json;
    const ReadStyle& style;
    const char* message;
  };
  // 4294967296 is 2^32, one more than uint32 holds. It keeps its text even under kDotted, because
  // the target is a number and the value merely does not fit. Paths through a list carry no index:
  // a bad count in any element is reported as parts.count.
  const Case cases[] = {
      {R"({"name": 1.50})", kQuoted, R"(json: cannot unmarshal number 1.50 into field "name" of type string)"},
      {R"({"name": 1.50})", kDotted, "json: cannot unmarshal number into field name of type string"},
      {R"({"first": {"count": 4294967296}})", kQuoted,
       R"(json: cannot unmarshal number 4294967296 into field "count" of type uint32)"},
      {R"({"first": {"count": 4294967296}})", kDotted,
       "json: cannot unmarshal number 4294967296 into field first.count of type uint32"},
      {R"({"first": {"count": -1}})", kDotted, "json: cannot unmarshal number -1 into field first.count of type uint32"},
      {R"({"first": {"count": "1"}})", kDotted, "json: cannot unmarshal string into field first.count of type uint32"},
      {R"({"first": 7})", kQuoted, R"(json: cannot unmarshal number 7 into field "first" of type object)"},
      {R"({"first": 7})", kNamed, R"(json: cannot unmarshal number into field "first" of type Part)"},
      {R"({"parts": {}})", kQuoted, R"(json: cannot unmarshal object into field "parts" of type array)"},
      {R"({"parts": {}})", kNamed, R"(json: cannot unmarshal object into field "parts" of type array of Part)"},
      {R"({"parts": [{}, true]})", kNamed, R"(json: cannot unmarshal bool into field "parts" of type Part)"},
      {R"({"parts": [{"count": 1e400}]})", kDotted, "json: cannot unmarshal number 1e400 into field parts.count of type uint32"},
      {R"({"parts": [{"tag": 5}]})", kNamed, R"(json: cannot unmarshal number 5 into field "tag" of type lower-case text)"},
      {R"({"sizes": {"a": 1.0}})", kQuoted, R"(json: cannot unmarshal number 1.0 into field "sizes" of type int64)"},
      {R"({"sizes": []})", kQuoted, R"(json: cannot unmarshal array into field "sizes" of type object)"},
      {R"({"ratio": -1e400})", kDotted, "json: cannot unmarshal number -1e400 into field ratio of type double"},
      {R"([1])", kQuoted, "json: cannot unmarshal array into value of type object"},
      {R"("x")", kNamed, "json: cannot unmarshal string into value of type Whole"},
      // the first failure in declaration order wins, whatever the document's order
      {R"({"ratio": "x", "name": 1})", kQuoted, R"(json: cannot unmarshal number 1 into field "name" of type string)"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so nothing read before an earlier failure carries over.
    Whole w;
    auto r = decode(parse(c.json).value(), c.json, w, c.style);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
}

TEST(Record, DottedKeysReadMembersOfNestedObjects) {
  // The number text settings stay at their defaults here, so an object expected at outer.inner but
  // found to be 1 is reported as "number 1".
  constexpr ReadStyle kDotted{.dotted_paths = true};
  Deep d;
  const std::string_view nested = R"({"outer": {"inner": {"depth": 3}, "parts": [{"count": 2}]}})";
  ASSERT_TRUE(decode(parse(nested).value(), nested, d, kDotted));
  EXPECT_EQ(d.depth, 3);
  ASSERT_EQ(d.parts.size(), 1u);
  EXPECT_EQ(d.parts[0].count, 2u);

  Deep kept;
  kept.depth = 5;
  // A null on the way to the field counts as an absent member: the reading succeeds and depth
  // keeps its 5. A non-null value that is no object fails instead, naming the path as far as it
  // was followed.
  const std::string_view empty = R"({"outer": {"inner": null}})";
  ASSERT_TRUE(decode(parse(empty).value(), empty, kept, kDotted));
  EXPECT_EQ(kept.depth, 5);

  const std::pair<const char*, const char*> bad[] = {
      {R"({"outer": []})", "json: cannot unmarshal array into field outer of type object"},
      {R"({"outer": {"inner": 1}})", "json: cannot unmarshal number 1 into field outer.inner of type object"},
      {R"({"outer": {"inner": {"depth": "3"}}})", "json: cannot unmarshal string into field outer.inner.depth of type int64"},
      {R"({"outer": {"parts": [{"count": true}]}})", "json: cannot unmarshal bool into field outer.parts.count of type uint32"},
  };
  for (const auto& [text, message] : bad) {
    Deep x;
    auto r = decode(parse(text).value(), text, x, kDotted);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
  // The quoted form names the innermost key alone.
  Deep x;
  const std::string_view quoted = R"({"outer": {"inner": {"depth": "3"}}})";
  EXPECT_EQ(decode(parse(quoted).value(), quoted, x, ReadStyle{}).error().message(),
            R"(json: cannot unmarshal string into field "depth" of type int64)");
}

TEST(Record, OnlyANumberThatCannotFitIsNamedByItsTextWhenTheStyleSaysSo) {
  constexpr ReadStyle kDotted{.dotted_paths = true, .number_text_for_scalars = false,
                             .number_text_for_containers = false};
  // An empty message stands for a reading that must succeed. The same kind of value is named in
  // two ways: 1.5 for a uint32 keeps its text, since it is a number that cannot fit, while 1 for a
  // string or an object is just "number".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"first": {"count": 1.5}})", "json: cannot unmarshal number 1.5 into field first.count of type uint32"},
      {R"({"first": {"count": "1"}})", "json: cannot unmarshal string into field first.count of type uint32"},
      {R"({"name": 1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"first": 1})", "json: cannot unmarshal number into field first of type object"},
      {R"({"name": "fine"})", ""},
  };
  for (const auto& [text, message] : cases) {
    Whole w;
    auto r = decode(parse(text).value(), text, w, kDotted);
    EXPECT_EQ(r ? "" : r.error().message(), message) << text;
  }
}

TEST(Record, OneFormForEveryMismatch) {
  EXPECT_EQ(mismatch_error("number 1", "field \"a\"", "string").message(),
            R"(json: cannot unmarshal number 1 into field "a" of type string)");
  // The target text is inserted as given, without quotes or the word "field", so callers that read
  // something other than a field can use the same form.
  EXPECT_EQ(mismatch_error("array", "PprofExport", "").message(), "json: cannot unmarshal array into PprofExport");
}

}  // namespace
}  // namespace qarn::json
