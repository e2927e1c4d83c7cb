#include "platform/ascii.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

// Only ASCII letters fold: bytes past 0x7F (a Latin-1 'É' against 'é') and punctuation
// next to the letter ranges stay distinct.
TEST(Ascii, IequalsFoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xC9", "\xE9", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, HexValueAndTrim) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', '\0'}) EXPECT_EQ(hex_value(c), -1) << int(c);

  EXPECT_EQ(trim_ows(" \t a b\t "), "a b");
  EXPECT_EQ(trim_ows("\r\nx\r\n"), "\r\nx\r\n");  // line ends are not white space here
  EXPECT_EQ(trim_ows(" \t "), "");
}

}  // namespace
}  // namespace bc
