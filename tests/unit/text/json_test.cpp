/*
 * Checks the JSON text helpers. These cover reading members as text, in-order set, byte sizes for
 * people, local time stamps, pretty and compact dumps, parse limits, and append_compact_copy.
 * append_compact_copy must give exactly what a parse followed by a compact dump gives, or refuse
 * and leave its output alone. It is checked against hand-picked valid and invalid texts and
 * against thousands of values generated from a fixed seed.
 */
#include "text/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "platform/utf8.hpp"

#include "text/regex.hpp"
#include "support/scoped_tz.hpp"

namespace bc {
namespace {

// Strings come back raw, null and missing keys as "", and any other value as its compact dump.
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

// Looking up a key on a string, array, null or number gives "" instead of throwing.
TEST(JsonStr, NonObjectsGiveEmptyText) {
  for (const char* text : {R"("str")", "[1,2]", "null", "3"}) {
    EXPECT_EQ(value_field_str(Json::parse(text), "k"), "") << text;
    EXPECT_EQ(json_str(Json::parse(text), "k"), "") << text;
  }
}

TEST(JsonSet, ReplacesInPlaceOrAppends) {
  Json obj = Json::parse(R"({"a":1,"b":2,"c":3})");
  json_set(obj, "b", "two");
  json_set(obj, "d", Json::array({1}));
  // The replaced key keeps its place and the new key is appended, so insertion order holds.
  EXPECT_EQ(dump_compact(obj), R"({"a":1,"b":"two","c":3,"d":[1]})");
}

TEST(HumanSize, Boundaries) {
  // Below 1024 bytes the count is exact; KB rounds to a whole number, with 2.5 going up (2560 → 3
  // KB) and 1023.5 → 1024 KB still below one MiB; MB keeps one decimal, where exactly 1.25 gives
  // 1.2; GB keeps two decimals and is the largest unit, so 5 TiB shows as 5120.00 GB.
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

TEST(NowStamp, HasTheFixedShapeAndSortsWithTime) {
  const std::string a = now_stamp();
  EXPECT_TRUE(Regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}$)").search(a)) << a;
  const std::string b = now_stamp();
  // The stamp has a fixed width, so within one zone plain text comparison follows time.
  EXPECT_LE(a, b);
}

TEST(NowStamp, UsesTheLocalOffset) {
  test::ScopedTz zone("UTC");
  EXPECT_TRUE(now_stamp().ends_with("+00:00")) << now_stamp();
  zone.set("Asia/Kolkata");
  EXPECT_TRUE(now_stamp().ends_with("+05:30")) << now_stamp();
  zone.set("America/St_Johns");
  const std::string nf = now_stamp();
  // St. John's is -03:30 in standard time and -02:30 in summer, so either is accepted.
  EXPECT_TRUE(nf.ends_with("-03:30") || nf.ends_with("-02:30")) << nf;
}

// A fixed moment in zones east and west of UTC, so the date and the offset's sign both move.
TEST(LocalStamp, WritesTheMomentInTheLocalZone) {
  // POSIX TZ offsets are written west-positive: "<+0530>-5:30" is five and a half hours east of
  // UTC. 86400 is 1970-01-02 00:00 UTC, so the date moves back a day in the western case.
  struct Case {
    const char* tz;
    const char* stamp;
    const char* file_stamp;
  } cases[] = {
      {"UTC0", "1970-01-02T00:00:00+00:00", "19700102-000000"},
      {"<+0530>-5:30", "1970-01-02T05:30:00+05:30", "19700102-053000"},
      {"<-0330>3:30", "1970-01-01T20:30:00-03:30", "19700101-203000"},
  };
  for (const auto& c : cases) {
    test::ScopedTz zone(c.tz);
    EXPECT_EQ(local_stamp(86400), c.stamp) << c.tz;
    EXPECT_EQ(local_time_text(86400, "%Y%m%d-%H%M%S"), c.file_stamp) << c.tz;
  }
}

TEST(Dump, PrettyFormAndInvalidUtf8) {
  Json obj = Json::object();
  json_set(obj, "a", Json::array());
  json_set(obj, "b", Json::object());
  json_set(obj, "c", "caf\xC3\xA9");
  // Pretty form uses two-space indent and ": ", and keeps empty containers on one line.
  EXPECT_EQ(dump_pretty(obj), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": \"caf\xC3\xA9\"\n}");
  Json bad = std::string("x\xFFy");
  // The invalid byte 0xFF is dumped as U+FFFD instead of failing the dump.
  EXPECT_EQ(dump_compact(bad), "\"x\xEF\xBF\xBDy\"");
  // Trailing text after the value is refused, while surrounding white space is allowed.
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
  // The default depth limit is 512. {"a": plus 511 brackets plus {} reaches 1 + 511 + 1 = 513 and
  // is refused, while 510 brackets reach exactly 512.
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
  // max_bytes counts the whole input, trailing white space included: "[1,2]" is 5 bytes, "[1,2] "
  // is 6.
  EXPECT_TRUE(parse_json("[1,2]", JsonLimits{.max_bytes = 5}).has_value());
  EXPECT_FALSE(parse_json("[1,2] ", JsonLimits{.max_bytes = 5}).has_value());
  EXPECT_FALSE(parse_json(nested(3), JsonLimits{.max_depth = 2}).has_value());
}

// The copy must give what a parse and a dump give, byte for byte, or refuse.
TEST(CompactCopy, GivesTheDumpOrRefuses) {
  const std::pair<std::string, bool> cases[] = {
      // copied
      {"{\n  \"a\": 1,\n  \"b\": [ true, false, null ],\n  \"c\": {}\n}", true},
      {" [ ] ", true},
      {"\"caf\u00e9 \u2603 \xf0\x9f\x98\x80\"", true},
      {R"("q\"b\\s\/n\nt\tr\rb\bf\f")", true},
      {R"("\u0000\u001F\u001f\u000A\u0008\u007f\u0041\u00e9\u00E9\u2603\ud83d\ude00\u005c\u0022")", true},
      {R"({"k": "v\u0020", "k2": -12, "k3": 18446744073709551615, "k4": -9223372036854775808})", true},
      {R"([1.5, 1.0e2, 1E-3, -0.0, 0.1, 1e300, 2.50, 5e-324])", true},
      {R"({"x":{"a":1},"y":{"a":2}})", true},
      {R"({"a\"":1, "\u00e9": 2, "\u00E9\u0000": 3, "\/": 4})", true},
      {"\t\r\n{\"a\"\t:\r\"b\"}\n", true},
      // refused
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"\u0061":2})", false},
      {R"({"\/":1,"/":2})", false},
      {"-0", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"1e400", false},
      {"\"bad \xc3\"", false},
      {"\"\xed\xa0\x80\"", false},
      {R"("\ud83d")", false},
      {R"("\ude00")", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {"\"raw\ncontrol\"", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"tru", false},
      {"nulll", false},
      {"[]]", false},
      {"[", false},
      {"{\"a\":[}", false},
      {"", false},
      {"1 2", false},
      {"\xef\xbb\xbf{}", false},
      {"\f{}", false},
  };
  for (const auto& [text, copied] : cases) {
    std::string out = "keep";
    const bool ok = append_compact_copy(text, out);
    EXPECT_EQ(ok, copied) << text;
    if (!ok) {
      // On refusal, out keeps exactly what it held before the call.
      EXPECT_EQ(out, "keep") << text;
      continue;
    }
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(out, "keep" + dump_compact(*parsed)) << text;
  }
}

TEST(CompactCopy, DepthAndKeyBounds) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string out;
  // The default max_depth itself is accepted and one more level is refused; objects may have 64
  // keys but not 65.
  EXPECT_TRUE(append_compact_copy(nested(JsonLimits{}.max_depth), out));
  EXPECT_EQ(out, nested(JsonLimits{}.max_depth));
  EXPECT_FALSE(append_compact_copy(nested(JsonLimits{}.max_depth + 1), out));
  const auto keys = [](std::size_t n) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return s + "}";
  };
  EXPECT_TRUE(append_compact_copy(keys(64), out));
  EXPECT_FALSE(append_compact_copy(keys(65), out));
}

// Whatever the program writes, pretty or compact, copies back to the compact dump.
TEST(CompactCopy, CopiesEveryDumpOfRandomValues) {
  // A fixed seed makes every run test the same values.
  std::mt19937_64 rng(7);
  const auto text = [&] {
    std::string s;
    for (std::size_t n = rng() % 12; n > 0; --n) {
      // The pool covers control characters, escape-needing characters and each UTF-8 length
      // boundary: 0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000, and 0x10FFFF.
      static constexpr char32_t POOL[] = {0x0, 0x1, 0x8, 0x9, 0xA, 0xC, 0xD, 0x1F, 0x20, '"', '\\', '/',
                                          'a', 'Z', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x2603, 0xFFFD,
                                          0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
      const char32_t c = POOL[rng() % std::size(POOL)];
      char bytes[4];
      s.append(bytes, encode_utf8(c, bytes));
    }
    return s;
  };
  std::function<Json(int)> value = [&](int depth) -> Json {
    // Past depth 3 only scalars are drawn, so every tree is finite.
    switch (rng() % (depth > 3 ? 6 : 8)) {
      case 0: return Json(text());
      case 1: return Json(static_cast<std::int64_t>(rng()));
      case 2: return Json(static_cast<std::uint64_t>(rng()));
      // Doubles are an integer from -50000 to 49999 scaled by 2 to a power from -100 to 99.
      case 3: return Json(std::ldexp(static_cast<double>(rng() % 100000) - 50000, static_cast<int>(rng() % 200) - 100));
      case 4: return Json(rng() % 2 == 0);
      case 5: return Json(nullptr);
      case 6: {
        Json a = Json::array();
        for (std::size_t n = rng() % 4; n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // Keys share ten prefixes plus random text, so the same key can come up twice; the later
        // value then overwrites the earlier one.
        for (std::size_t n = rng() % 4; n > 0; --n) o["k" + std::to_string(rng() % 10) + text()] = value(depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 2000; ++round) {
    const Json v = value(0);
    const std::string want = dump_compact(v);
    // Both the pretty and the compact dump of a value must copy back to the compact dump.
    for (const std::string& written : {dump_pretty(v), want}) {
      std::string out;
      EXPECT_TRUE(append_compact_copy(written, out)) << written;
      EXPECT_EQ(out, want) << written;
    }
  }
}

}  // namespace
}  // namespace bc
