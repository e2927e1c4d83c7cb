/*
 * Table-driven tests pin down the API's request-framing helpers: tag parsing, form-field lookups
 * and flags, URL-encoded and query decoding, strict decimal parsing, JSON reply shapes, byte
 * ranges, and names and MIME types of files. Each test gives one helper fixed inputs and compares
 * the result with literal expectations. SCOPED_TRACE or a streamed message names the row that
 * failed. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/push_client.hpp"
#include "main/api.hpp"
#include "main/file_download.hpp"

namespace bc {
namespace {

using Strings = std::vector<std::string>;

// parse_tags splits on commas and line breaks, then trims and lower-cases each piece. It drops
// empty pieces and keeps only the first of any duplicate after lower-casing, in its original
// position.
TEST(ParseTags, Table) {
  struct Case {
    std::string in;
    Strings out;
  };
  const Case cases[] = {
      {"Council, news\nCOUNCIL,, Parks ", {"council", "news", "parks"}},
      {"", {}},
      {",,,", {}},
      {" , ", {}},
      {"Zoning, zoning\r\nBudget", {"zoning", "budget"}},
      {"ZONING,Zoning,zoning", {"zoning"}},
      {"\xC3\x84pfel,\xC3\xA4PFEL", {"\xC3\xA4pfel"}},  // full Unicode lower-casing
      {"\xE2\x80\x83tag\xC2\xA0", {"tag"}},             // Unicode spaces trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_tags(c.in), c.out);
  }
}

// form_value returns the first value of a repeated name, untrimmed. form_text trims spaces and
// CR/LF. Names match case-sensitively, and a missing name gives an empty string. form_values
// collects every value of a name in arrival order, skipping other names in between.
TEST(FormFields, Lookups) {
  FormFields f = {{"id", "first"}, {"id", "second"}, {"t", "  word \r\n"}, {"e", ""},
                  {"ids[]", "a"},  {"x", "1"},       {"ids[]", "b"}};
  EXPECT_EQ(form_value(f, "id"), "first");
  EXPECT_EQ(form_text(f, "t"), "word");
  EXPECT_EQ(form_value(f, "t"), "  word \r\n");
  EXPECT_TRUE(form_has(f, "e"));
  EXPECT_FALSE(form_has(f, "ID"));
  EXPECT_EQ(form_value(f, "missing"), "");
  EXPECT_EQ(form_values(f, "ids[]"), (Strings{"a", "b"}));
  EXPECT_TRUE(form_values(f, "nope").empty());
}

// An absent field reads as true. Otherwise only the exact lower-case words 1, on, yes and true
// count, so a change of case or a leading space makes the flag false.
TEST(FormFields, Flag) {
  EXPECT_TRUE(form_flag({}, "f"));
  for (const char* yes : {"1", "on", "yes", "true"}) EXPECT_TRUE(form_flag({{"f", yes}}, "f")) << yes;
  for (const char* no : {"", "0", "True", "no", " 1", "ON"}) EXPECT_FALSE(form_flag({{"f", no}}, "f")) << no;
  EXPECT_TRUE(form_flag({{"f", "1"}, {"f", "0"}}, "f"));  // the first value decides
}

// An empty segment from && is skipped, and + and %20 both become spaces. A name without = gets an
// empty value, and an empty name is kept. The malformed escapes %zz and a cut-off %4 stay literal,
// and a byte that is not valid UTF-8 is replaced.
TEST(UrlEncoded, Decoding) {
  auto pairs = parse_urlencoded("a=1&&b=x+y%20z&c&=v&d=%zz%4&e=%C3%A9%FF&a=2");
  using P = std::pair<std::string, std::string>;
  std::vector<P> want = {{"a", "1"}, {"b", "x y z"}, {"c", ""},
                         {"", "v"},  {"d", "%zz%4"}, {"e", "\xC3\xA9\xEF\xBF\xBD"},
                         {"a", "2"}};
  EXPECT_EQ(pairs, want);
  // parse_query keeps the last value of a repeated name, so per is 7, and Per is a separate key.
  QueryParams q = parse_query("per=5&per=7&Per=1");
  EXPECT_EQ(query_param(q, "per"), "7");
  EXPECT_EQ(query_param(q, "Per"), "1");
  EXPECT_EQ(query_param(q, "none"), "");
}

// parse_form must give the same pairs, count and order as parse_urlencoded, including repeated
// names that a map would collapse.
TEST(UrlEncoded, FormBodiesKeepEveryPairInOrder) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string body;
    std::vector<P> want;
  };
  const std::string long_value(200, 'x');  // lengths past one byte
  const std::string longer_name(300, 'n'), longest_value(20000, 'v');
  // In the last row a decoded NUL survives in both name and value, a raw invalid byte is replaced
  // like an escaped one, and only the first = splits a pair.
  const Case cases[] = {
      {"a=1&&b=x+y%20z&c&=v&d=%zz%4&e=%C3%A9%FF&a=2",
       {{"a", "1"},
        {"b", "x y z"},
        {"c", ""},
        {"", "v"},
        {"d", "%zz%4"},
        {"e", "\xC3\xA9\xEF\xBF\xBD"},
        {"a", "2"}}},
      {"a&a&a", {{"a", ""}, {"a", ""}, {"a", ""}}},
      {"", {}},
      {"&&&", {}},
      {"=", {{"", ""}}},
      {"k=" + long_value + "&z=1", {{"k", long_value}, {"z", "1"}}},
      {longer_name + "=" + longest_value, {{longer_name, longest_value}}},
      {"%00=%00&n=\xFF&m=a=b",
       {{std::string(1, '\0'), std::string(1, '\0')}, {"n", "\xEF\xBF\xBD"}, {"m", "a=b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const FormFields fields = parse_form(c.body);
    std::vector<P> got;
    for (const auto& [name, value] : fields) got.emplace_back(name, value);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(fields.size(), c.want.size());
    EXPECT_EQ(parse_urlencoded(c.body), c.want);
  }
}

// Only digits with at most one leading plus sign are accepted. 18446744073709551615 is exactly
// UINT64_MAX, and one more overflows to nullopt.
TEST(DecimalNumbers, Table) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> out;
  };
  const Case cases[] = {{"0", 0},
                        {"+7", 7},
                        {"42", 42},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-5", std::nullopt},
                        {" 5", std::nullopt},
                        {"5 ", std::nullopt},
                        {"12px", std::nullopt},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt},
                        {"++1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.in), c.out) << c.in;
}

// api_ok overwrites an existing false ok in its place and appends ok when absent, as the next body
// shows. An array body goes out unchanged.
TEST(Replies, Shapes) {
  Json r = Json::object();
  r["ok"] = false;
  r["items"] = Json::array();
  ApiReply ok = api_ok(r);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true,"items":[]})");
  ASSERT_EQ(ok.headers.size(), 1u);
  EXPECT_EQ(ok.headers[0].second, "application/json");

  Json plain = Json::object();
  plain["total"] = 3;
  EXPECT_EQ(api_ok(plain).body, R"({"total":3,"ok":true})");
  EXPECT_EQ(api_ok(Json::array({1})).body, "[1]");

  ApiReply err = api_error("Unknown action.", 404);
  EXPECT_EQ(err.status, 404u);
  EXPECT_EQ(err.body, R"({"ok":false,"error":"Unknown action."})");
  EXPECT_EQ(api_error_text(Error{"disk \"full\""}, 500).body, R"({"ok":false,"error":"disk \"full\""})");
  EXPECT_EQ(push_not_json_error(502), "The server answered HTTP 502 with something that is not JSON.");
}

// The file has 1000 bytes, so the last offset is 999. A suffix -N takes the last N bytes, clamped:
// -100 gives 900-999 and -5000 gives 0-999. An end past the file is clamped, and a multi-range
// becomes the whole file as Partial. A start at or past 1000, a start after the end, or -0 is
// unsatisfiable. A wrong unit or a control byte makes the header ignored.
TEST(Ranges, ThousandByteFile) {
  struct Case {
    std::optional<std::string> header;
    RangeAsk::Kind kind;
    std::uint64_t start, end;
  };
  using K = RangeAsk::Kind;
  const Case cases[] = {
      {std::nullopt, K::Whole, 0, 999},
      {"bytes=0-99", K::Partial, 0, 99},
      {"bytes=900-", K::Partial, 900, 999},
      {"bytes=-100", K::Partial, 900, 999},
      {"bytes=-5000", K::Partial, 0, 999},
      {"bytes=0-5000", K::Partial, 0, 999},
      {"bytes=abc-10", K::Partial, 0, 10},
      {"bytes=5", K::Partial, 5, 999},
      {"bytes=0-10,20-30", K::Partial, 0, 999},
      {"bytes=-", K::Partial, 0, 999},
      {"bytes=+5-+6", K::Partial, 5, 6},
      {"bytes=999-999", K::Partial, 999, 999},
      {"bytes=1000-", K::Unsatisfiable, 0, 0},
      {"bytes=500-100", K::Unsatisfiable, 0, 0},
      {"bytes=-0", K::Unsatisfiable, 0, 0},
      {"Bytes=0-10", K::Whole, 0, 999},
      {"bytes", K::Whole, 0, 999},
      {"bytes=\x01"
       "0-5",
       K::Whole, 0, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    RangeAsk a = parse_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, 1000);
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind != K::Unsatisfiable) {
      // Whole answers are checked against a start of 0 without reading their start field.
      EXPECT_EQ(a.kind == K::Partial ? a.start : 0, c.start);
      EXPECT_EQ(a.end, c.end);
    }
  }
  // An empty file can be served whole, but any range, even 0-, has no byte to give.
  EXPECT_EQ(parse_range(std::nullopt, 0).kind, RangeAsk::Whole);
  EXPECT_EQ(parse_range("bytes=0-", 0).kind, RangeAsk::Unsatisfiable);
}

// Only an extension after the last dot of the final name counts, lower-cased. A dot in a directory
// part, a bare .png, a trailing dot or an unknown extension gives application/octet-stream.
TEST(FileNames, MimeAndRequestedName) {
  struct Case {
    const char* name;
    const char* mime;
  };
  const Case cases[] = {{"a.pdf", "application/pdf"},
                        {"A.PDF", "application/pdf"},
                        {"x.jpeg", "image/jpeg"},
                        {"t.m4a", "audio/m4a"},
                        {"v.mov", "video/quicktime"},
                        {"w.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                        {"d.md", "text/markdown"},
                        {".png", "application/octet-stream"},
                        {"noext", "application/octet-stream"},
                        {"x.", "application/octet-stream"},
                        {"x.unknownext", "application/octet-stream"},
                        {"..", "application/octet-stream"},
                        {"dir.png/file", "application/octet-stream"},
                        {"x.\xFF", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(file_mime(c.name), c.mime) << c.name;

  // Only the last segment is kept, with both slash and backslash as separators and a trailing
  // slash ignored, so traversal prefixes vanish. A final .. or nothing left gives an empty name.
  EXPECT_EQ(requested_name("sub/thumb.jpg"), "thumb.jpg");
  EXPECT_EQ(requested_name("..\\..\\meta.json"), "meta.json");
  EXPECT_EQ(requested_name("../other-id/meta.json"), "meta.json");
  EXPECT_EQ(requested_name("thumb.jpg/"), "thumb.jpg");
  EXPECT_EQ(requested_name("a/.."), "");
  EXPECT_EQ(requested_name("/"), "");
  EXPECT_EQ(requested_name(""), "");
}

}  // namespace
}  // namespace bc
