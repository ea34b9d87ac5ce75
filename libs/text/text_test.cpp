#include "libs/text/text.hpp"

#include <gtest/gtest.h>

namespace qarn::text {
namespace {

TEST(Text, IequalsComparesAsciiLettersWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CONNECTION", "Connection", true},
      {"", "", true},
      {"Date", "Dates", false},  // a prefix is not the name
      {"Dates", "Date", false},
      {"Host", "Hosu", false},
      {"x-a", "X-A", true},
      {"[", "{", false},          // differ by 0x20 but are not letters
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},  // only ASCII folds
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},  // a NUL does not end the compare
      {std::string_view("a\0b", 3), std::string_view("A\0C", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.same) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(Text, ToLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(to_lower("HTTPS"), "https");
  EXPECT_EQ(to_lower("Example.COM:8080"), "example.com:8080");
  EXPECT_EQ(to_lower("[@]^_`{|}"), "[@]^_`{|}");
  EXPECT_EQ(to_lower("CAF\xc3\x89"), "caf\xc3\x89");
  EXPECT_EQ(to_lower(""), "");
}

}  // namespace
}  // namespace qarn::text
