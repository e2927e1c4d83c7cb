/*
 * Checks the UTF-8 text helpers: White_Space trimming, full Unicode lower-casing, lossy repair of
 * invalid bytes, counting and cutting by code point, BOM skipping, validation, and encoding and
 * decoding single code points.
 */
#include "text/unicode.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(Trim, RemovesEveryWhiteSpaceCharacterOnly) {
  // Trimming covers all White_Space code points, such as NEL, NBSP, ogham space and ideographic
  // space, but not U+200B or U+FEFF, and removes them only at the ends.
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \xC2\x85", "a"},
      {"\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "a"
       "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "a"},
      // U+200B (zero width space) and U+FEFF are not White_Space.
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},
      {"\xEF\xBB\xBF"
       " a",
       "\xEF\xBB\xBF"
       " a"},
      {" \xE3\x80\x80 ", ""},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}

TEST(ToLower, IsFullUnicodeLowerCasing) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ → i + combining dot
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ → σας (final sigma)
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // invalid byte replaced first
  };
  // Full lowering can change byte length: İ is 2 bytes in and 3 out. Σ becomes ς at the end of a
  // word.
  for (const auto& [in, want] : cases) EXPECT_EQ(to_lower(in), want) << in;
}

// Each maximal prefix of a possible valid sequence becomes a single U+FFFD. C0 can never start a
// sequence and F4 90 goes past U+10FFFF at its second byte, so each byte of those is replaced on
// its own.
TEST(LossyUtf8, OneReplacementPerMaximalSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xE9", "caf" + R},
      {"\xE2\x82", R},  // truncated 3-byte sequence: one subpart
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xF0\x9F\x98", R},          // truncated 4-byte sequence
      {"\xC0\xAF", R + R},          // overlong lead: each byte alone
      {"\xED\xA0\x80", R + R + R},  // surrogate: E0..9F range fails at the second byte
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\x80\x80", R + R},
      {"a\xF0\x9F\x98\x80"
       "b",
       "a\xF0\x9F\x98\x80"
       "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lossy_utf8(in), want);
}

TEST(Chars, CountAndCutByCodePoints) {
  const std::string s =
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
      "z";  // a é € 😀 z
  EXPECT_EQ(count_chars(s), 5u);
  // Counts are in code points, and a count past the end returns the whole string.
  EXPECT_EQ(cut_chars(s, 0), "");
  EXPECT_EQ(cut_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_chars(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_chars(s, 99), s);
}

TEST(SkipBom, SkipsEveryLeadingMark) {
  // Every leading BOM is skipped, but not one later in the text or an incomplete one.
  EXPECT_EQ(skip_bom("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(skip_bom("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
  EXPECT_EQ(skip_bom("\xEF\xBB"), "\xEF\xBB");
}

TEST(Utf8, ValidityAndRoundTrip) {
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xF4\x8F\xBF\xBF"));
  // Truncated, overlong, surrogate, above-U+10FFFF and never-valid bytes are each rejected.
  for (const char* bad : {"\xC3", "\xE0\x80\x80", "\xED\xBF\xBF", "\xF5\x80\x80\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, c);
  std::size_t i = 0;
  std::u32string back;
  while (i < out.size()) back.push_back(next_char(out, i));
  EXPECT_EQ(back, U"a\u00E9\u20AC\U0001F600");
}

}  // namespace
}  // namespace bc
