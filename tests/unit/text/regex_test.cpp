/*
 * Checks Regex. It covers Unicode-aware character classes, word boundaries and caseless matching.
 * It also covers find, find_all, count and replace_all with offsets and capture groups, how empty
 * matches step forward, the handling of a bad pattern or an invalid subject, and sharing one Regex
 * across threads.
 */
#include "text/regex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace bc {
namespace {

TEST(Regex, IsUnicodeAware) {
  // \s covers U+00A0 and U+3000, \w letters outside ASCII, \b Unicode word boundaries.
  EXPECT_EQ(Regex(R"(\s+)").replace_all("a\xC2\xA0\xE3\x80\x80"
                                        "b",
                                        "_"),
            "a_b");
  // A match stores offsets, so str() is given the subject again to read the text.
  EXPECT_EQ(Regex(R"(\w+)").find("--\xC3\xA9t\xC3\xA9--")->str("--\xC3\xA9t\xC3\xA9--"), "\xC3\xA9t\xC3\xA9");
  // é counts as a word character, so there is no word boundary on either side of t.
  EXPECT_FALSE(Regex(R"(\bt\b)").search("\xC3\xA9t\xC3\xA9"));
  EXPECT_TRUE(Regex("caf\xC3\xA9", RE_CASELESS).search("CAF\xC3\x89"));
  // \s is exactly White_Space: U+180E and U+200B are not, U+0085 and U+2029 are; \\s stays literal.
  EXPECT_FALSE(Regex(R"(\s)").search("\xE1\xA0\x8E\xE2\x80\x8B"));
  EXPECT_EQ(Regex(R"([\s]+)")
                .replace_all("a\xC2\x85\xE2\x80\xA9"
                             "b",
                             "_"),
            "a_b");
  // U+180E is not white space, so the first \S+ run begins at byte 1, right after the leading
  // space.
  EXPECT_EQ(Regex(R"(\S+)").find(" \xE1\xA0\x8E ")->start(), 1u);
  EXPECT_TRUE(Regex(R"(a\\s)").search("a\\s"));
}

TEST(Regex, FindAllCountAndReplace) {
  const Regex re(R"((\d+)-(x)?)");
  const std::string s = "1- 22-x 333-";
  auto all = re.find_all(s);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].str(s, 1), "22");
  EXPECT_TRUE(all[1].has(2));
  EXPECT_FALSE(all[0].has(2));
  // The second match set group 2, but the third match reports it unset.
  EXPECT_FALSE(all[2].has(2));  // unset again after a match that had it
  EXPECT_EQ(re.count(s), 3u);
  // Searching from byte offset 3 skips "1-" and finds "22-x".
  EXPECT_EQ(re.find(s, 3)->start(), 3u);
  EXPECT_FALSE(re.find(s, 100).has_value());
  EXPECT_EQ(re.replace_all(s, "$1"), "$1 $1 $1");  // replacement is literal
  EXPECT_EQ(re.replace_all(s, [](std::string_view subj,
                                 const RegexMatch& m) { return "<" + std::string(m.str(subj, 1)) + ">"; }),
            "<1> <22> <333>");
}

TEST(Regex, EmptyMatchesStepByCharacter) {
  // After an empty match the search steps one whole code point, never into é's two bytes. "a*" on
  // "baa" matches empty at 0, "aa" at 1 and empty at 3: 3 matches.
  EXPECT_EQ(Regex("x*").replace_all("a\xC3\xA9", "-"), "-a-\xC3\xA9-");
  EXPECT_EQ(Regex("a*").count("baa"), 3u);
}

TEST(Regex, BadPatternsAndSubjects) {
  EXPECT_FALSE(Regex::compile("(unclosed").has_value());
  const Regex re("a");
  EXPECT_FALSE(
      re.search("\xFF"
                "a"));  // invalid subjects never match
  // A subject that is not valid UTF-8 comes back from replace_all unchanged.
  EXPECT_EQ(re.replace_all("\xFF"
                           "a",
                           "b"),
            "\xFF"
            "a");
}

TEST(Regex, SharedAcrossThreads) {
  const Regex re(R"([\p{L}\p{M}\p{Nd}\p{Pc}]+)");
  std::vector<std::thread> threads;
  std::atomic<int> total{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) total += static_cast<int>(re.count("one two_three 4 f\xC3\xBCnf"));
    });
  for (auto& th : threads) th.join();
  // Each count finds 4 runs: "one", "two_three" (underscore is \p{Pc}), "4" and "fünf".
  EXPECT_EQ(total.load(), 8 * 200 * 4);
}

}  // namespace
}  // namespace bc
