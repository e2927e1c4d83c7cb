/*
 * Tests the JSON helpers: reading a member as text, setting members in place, size and time
 * formatting, pretty and compact dumps, and the limits on parsing. Member order is checked
 * throughout, since the helpers keep the insertion order of objects.
 */
#include "store/json.hpp"

#include <gtest/gtest.h>

#include "store/regex.hpp"
#include "support/scoped_tz.hpp"

namespace bc {
namespace {

// A string is returned as it is, a null or missing member gives "", and any other value gives its
// compact dump.
TEST(JsonStr, ReadsMembersAsText) {
  const Json obj = Json::parse(R"({"s":"text","e":"","z":0,"f":false,"t":true,"n":null,
    "x":1.5,"a":[],"l":["a","b"],"o":{"k":1}})");
  const std::pair<const char*, const char*> cases[] = {
      {"s", "text"},         {"e", ""},           {"z", "0"},      {"f", "false"},
      {"t", "true"},         {"n", ""},           {"x", "1.5"},    {"a", "[]"},
      {"l", R"(["a","b"])"}, {"o", R"({"k":1})"}, {"missing", ""},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(json_str(obj, key), want) << key;
    EXPECT_EQ(value_field_str(obj, key), want) << key;
  }
}

// On any value that is not an object, both readers give "" rather than failing.
TEST(JsonStr, NonObjectsGiveEmptyText) {
  for (const char* text : {R"("str")", "[1,2]", "null", "3"}) {
    EXPECT_EQ(value_field_str(Json::parse(text), "k"), "") << text;
    EXPECT_EQ(json_str(Json::parse(text), "k"), "") << text;
  }
}

// Replacing a member keeps its position, while a new key is appended at the end.
TEST(JsonSet, ReplacesInPlaceOrAppends) {
  Json obj = Json::parse(R"({"a":1,"b":2,"c":3})");
  json_set(obj, "b", "two");
  json_set(obj, "d", Json::array({1}));
  EXPECT_EQ(dump_compact(obj), R"({"a":1,"b":"two","c":3,"d":[1]})");
}

// Below 1024 bytes the size is exact. KB is whole and rounds halves up (2560 is 2.5 KB and shows
// 3), MB has one decimal and GB two. The unit is picked from the raw value before rounding, so
// 1048575 shows "1024 KB", and GB is the largest unit.
TEST(HumanSize, Boundaries) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},
      {2560, "3 KB"},
      {1048063, "1023 KB"},
      {1048064, "1024 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1310720, "1.2 MB"},  // exactly 1.25: the tie goes to the even digit
      {1363148, "1.3 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {1078036791, "1.00 GB"},
      {5ull << 40, "5120.00 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(human_size(n), want) << n;
}

// The offset is written as ±hh:mm, and two stamps taken in order compare in order as text.
TEST(NowStamp, HasTheFixedShapeAndSortsWithTime) {
  const std::string a = now_stamp();
  EXPECT_TRUE(Regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}$)").search(a)) << a;
  const std::string b = now_stamp();
  EXPECT_LE(a, b);
}

// The offset follows the process time zone, half-hour zones included. St. John's may be on
// standard or daylight time when the test runs.
TEST(NowStamp, UsesTheLocalOffset) {
  test::ScopedTz zone("UTC");
  EXPECT_TRUE(now_stamp().ends_with("+00:00")) << now_stamp();
  zone.set("Asia/Kolkata");
  EXPECT_TRUE(now_stamp().ends_with("+05:30")) << now_stamp();
  zone.set("America/St_Johns");
  const std::string nf = now_stamp();
  EXPECT_TRUE(nf.ends_with("-03:30") || nf.ends_with("-02:30")) << nf;
}

// A fixed moment in zones east and west of UTC, so the date and the offset's sign both move.
TEST(LocalStamp, WritesTheMomentInTheLocalZone) {
  struct Case {
    const char* tz;
    const char* stamp;
    const char* file_stamp;
  } cases[] = {
      {"UTC0", "1970-01-02T00:00:00+00:00", "19700102-000000"},
      {"<+0530>-5:30", "1970-01-02T05:30:00+05:30", "19700102-053000"},
      {"<-0330>3:30", "1970-01-01T20:30:00-03:30", "19700101-203000"},
  };
  // The moment is 86400 seconds, one day after the epoch. In these POSIX zone strings the sign is
  // inverted, so "-5:30" means five and a half hours east of UTC.
  for (const auto& c : cases) {
    test::ScopedTz zone(c.tz);
    EXPECT_EQ(local_stamp(86400), c.stamp) << c.tz;
    EXPECT_EQ(local_time_text(86400, "%Y%m%d-%H%M%S"), c.file_stamp) << c.tz;
  }
}

// The pretty form indents by two spaces and keeps UTF-8 raw, while an invalid byte in a string is
// dumped as the replacement character. Parsing refuses trailing junk and truncated text but allows
// surrounding spaces.
TEST(Dump, PrettyFormAndInvalidUtf8) {
  Json obj = Json::object();
  json_set(obj, "a", Json::array());
  json_set(obj, "b", Json::object());
  json_set(obj, "c", "caf\xC3\xA9");
  EXPECT_EQ(dump_pretty(obj), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": \"caf\xC3\xA9\"\n}");
  Json bad = std::string("x\xFFy");
  EXPECT_EQ(dump_compact(bad), "\"x\xEF\xBF\xBDy\"");
  EXPECT_FALSE(parse_json("{\"a\":1} x").has_value());
  EXPECT_FALSE(parse_json("{").has_value());
  EXPECT_EQ(parse_json(" [1] ")->dump(), "[1]");
}

TEST(Parse, DepthAndSizeLimits) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    bool parses;
  };
  // Depth counts objects as well as arrays: an outer object, 511 arrays and an inner object make
  // 513 levels, one over the limit of 512.
  const Case cases[] = {
      {nested(512), true},
      {nested(513), false},
      {nested(100000), false},
      // Brackets inside strings, escaped quotes included, are no nesting.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      {"{\"a\":" + std::string(511, '[') + "{}" + std::string(511, ']') + "}", false},
      {"{\"a\":" + std::string(510, '[') + "{}" + std::string(510, ']') + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(parse_json(c.text).has_value(), c.parses);
  }
  // `max_bytes` counts the whole text, trailing white space included: "[1,2]" is 5 bytes and
  // passes, and one more space fails.
  EXPECT_TRUE(parse_json("[1,2]", JsonLimits{.max_bytes = 5}).has_value());
  EXPECT_FALSE(parse_json("[1,2] ", JsonLimits{.max_bytes = 5}).has_value());
  EXPECT_FALSE(parse_json(nested(3), JsonLimits{.max_depth = 2}).has_value());
}

}  // namespace
}  // namespace bc
