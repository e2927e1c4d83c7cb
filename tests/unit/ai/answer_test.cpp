/*
 * Tests the reading of AI answers. parse_ai_json must find a JSON object in model text or repair
 * one that was cut off, and ai_string_list and list_item_text must turn list elements into text.
 * build_ai_result must give a fixed-shape result from any answer, and read_ai_answer must join
 * text blocks, word its errors and add up usage. Each table-driven test prints its case name with
 * any failing expectation.
 */
#include "ai/answer.hpp"

#include <gtest/gtest.h>

#include "extract/text.hpp"

namespace bc {
namespace {

TEST(ParseAiJson, FindsOrRepairsTheObject) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // compact JSON, or nullptr for none
  };
  // A cut string member is expected to be dropped back to the last closed brace, while a cut
  // string inside an array is closed along with its brackets. Nothing is expected when no brace
  // has closed yet or when the cut falls as in the last case.
  const Case cases[] = {
      {"plain", R"({"title":"A"})", R"({"title":"A"})"},
      {"fenced", "  ```JSON\n{\"title\":\"A\"}\n```  ", R"({"title":"A"})"},
      {"fenced no tag", "```\n{\"a\":[1]}```", R"({"a":[1]})"},
      {"prose around", "Here it is:\n{\"title\":\"A\",\"n\":{\"x\":1}}\nHope that helps {or not",
       R"({"title":"A","n":{"x":1}})"},
      {"cut in last value after a brace",
       R"({"title":"T","entities":{"people":["Ann"]},"text_excerpt":"half a sent)",
       R"({"title":"T","entities":{"people":["Ann"]}})"},
      {"cut after a member name", R"({"title":"T","entities":{},"dates": )",
       R"({"title":"T","entities":{}})"},
      {"cut inside dates array", R"({"title":"T","entities":{"people":[]},"dates":["May 1, vote)",
       R"({"title":"T","entities":{"people":[]},"dates":["May 1, vote"]})"},
      {"cut inside nested array", R"({"a":{},"e":{"people":["A","B)", R"({"a":{},"e":{"people":["A","B"]}})"},
      {"cut inside nested array, no brace yet", R"({"e":{"people":["A","B)", nullptr},
      {"cut before any closing brace", R"({"title":"T","summary":"The council met)", nullptr},
      {"no opening brace", "just words }", nullptr},
      {"closing brace only before the opening one", "} then {", "{}"},
      {"empty", "   ", nullptr},
      {"beyond repair", R"({"a":{},"b":[[1,)", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse_ai_json(c.text);
    if (c.want == nullptr) {
      // On an unexpected value the dump is printed, so the failure shows what was found.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << (got ? got->dump() : "");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(dump_compact(*got), c.want) << c.name;
    }
  }
}

TEST(AiStringList, ElementsBecomeTexts) {
  const Json v =
      Json::parse(R"([" spaced out ", "", null, {"name":"Ann Lee"}, {"x":1}, 3, true, [1], "a \u2014 b"])");
  // Nine inputs give eight texts. The empty string is dropped, strings are trimmed, an object with
  // a name gives that name, other values are written as compact JSON, and the dash with its spaces
  // becomes ", ".
  const std::vector<std::string> want = {"spaced out", "null", "Ann Lee", R"({"x":1})",
                                         "3",          "true", "[1]",     "a, b"};
  EXPECT_EQ(ai_string_list(v), want);
  // Input that is not an array gives no elements.
  EXPECT_TRUE(ai_string_list(Json("text")).empty());
  EXPECT_TRUE(ai_string_list(Json::object()).empty());
}

TEST(AiStringList, DeepNestingIsWrittenOutWithoutRecursion) {
  // As deep as an answer may be; deeper answers read as text that is not JSON.
  const std::size_t depth = 508;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::string deeper = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parse_ai_json("{\"key_points\":[" + deeper + "]}").has_value());
  auto parsed = parse_ai_json("{\"key_points\":[" + deep + ",{\"x\":" + deep + "}]}");
  ASSERT_TRUE(parsed.has_value());
  const AiResult r = build_ai_result(*parsed);
  ASSERT_EQ(r["key_points"].size(), 2u);
  EXPECT_TRUE(r["key_points"][0] == deep);
  EXPECT_TRUE(r["key_points"][1] == "{\"x\":" + deep + "}");

  // Ordinary values read exactly as the library writes them.
  const Json mixed = Json::parse(
      R"({"a\"b":[1,-2,2.5,1e300,true,null,{},[],{"\u00e9":"\u0001\n"}],"c":{"d":[[]]},"name":7})");
  // list_item_text is expected to match the library's compact dump passed through tidy_text,
  // escapes and number forms included.
  EXPECT_EQ(list_item_text(mixed), tidy_text(dump_compact(mixed)));
  EXPECT_EQ(list_item_text(mixed["a\"b"]), tidy_text(dump_compact(mixed["a\"b"])));
}

TEST(BuildAiResult, FixedShapeFromAnyAnswer) {
  const Json parsed = Json::parse(R"({
    "verifiable": 5, "title": "  Vote \u2014 tonight ", "keywords": ["Zoning", "ZONING", "zoning", "Water"],
    "entities": "Ann", "dates": ["1 May"], "extra": true, "key_points": "not a list"})");
  // The expected dump fixes both the key order and the defaults. The number under verifiable
  // becomes "", a string under entities and a non-list under key_points give empty lists, and the
  // unknown key extra is dropped. Keywords are lower-cased and deduplicated, four in and two out.
  const AiResult r = build_ai_result(parsed);
  EXPECT_EQ(dump_compact(r),
            R"({"title":"Vote, tonight","summary":"","key_points":[],"keywords":["zoning","water"],)"
            R"("entities":{"people":[],"organizations":[],"places":[]},"dates":["1 May"],"category":"",)"
            R"("content_type":"","verifiable":"","text_excerpt":""})");

  // A null or missing entity list is filled with an empty one.
  const AiResult no_entities = build_ai_result(Json::parse(R"({"entities":{"people":["A"],"places":null}})"));
  EXPECT_EQ(dump_compact(no_entities["entities"]), R"({"people":["A"],"organizations":[],"places":[]})");
  EXPECT_EQ(dump_compact(build_ai_result(Json::object())["entities"]),
            R"({"people":[],"organizations":[],"places":[]})");
}

// Builds an answer whose text is split after 10 characters across two text blocks. A thinking
// block, a non-string text and a block typed "TEXT" sit among them; only blocks typed exactly
// "text" with string text should join, giving back `text` whole.
Json answer_body(const std::string& text) {
  Json body = Json::object();
  body["content"] =
      Json::array({Json{{"type", "thinking"}, {"thinking", "{\"title\":\"no\"}"}},
                   Json{{"type", "text"}, {"text", text.substr(0, 10)}}, Json{{"type", "text"}, {"text", 5}},
                   Json{{"type", "TEXT"}, {"text", "x"}}, Json{{"type", "text"}, {"text", text.substr(10)}}});
  body["stop_reason"] = "end_turn";
  return body;
}

TEST(ReadAiAnswer, JoinsTextBlocksAndBuildsTheResult) {
  AiUsage u;
  const Json body = answer_body(R"({"title":"Budget hearing","summary":"Short."})");
  auto r = read_ai_answer(200, body.dump(), "claude-x", u);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["title"], "Budget hearing");
  EXPECT_EQ((*r)["summary"], "Short.");
  EXPECT_EQ(u.calls, 0u);  // no usage member
}

TEST(ReadAiAnswer, Failures) {
  std::string msg500;
  for (int i = 0; i < 500; ++i) msg500 += "\xC3\xA9";  // 500 characters, 1000 bytes
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string want;
  };
  // The 400-byte cut of msg500 is 200 two-byte characters, so the message limit counts characters,
  // not bytes. Without a string message, the text after the colon is empty. A missing stop reason
  // shows "?" while an empty one shows nothing.
  const Case cases[] = {
      {"not json", 200, "<html>oops", "The AI did not answer (HTTP 200): "},
      {"no text block", 200, R"({"content":[{"type":"tool_use"}],"error":{"message":"x"}})",
       "The AI did not answer (HTTP 200): x"},
      {"overloaded", 529, R"({"error":{"message":"Overloaded"},"content":[{"type":"text","text":"{}"}]})",
       "The AI did not answer (HTTP 529): Overloaded"},
      {"message cut at 200 characters", 400, Json{{"error", Json{{"message", msg500}}}}.dump(),
       "The AI did not answer (HTTP 400): " + msg500.substr(0, 400)},
      {"message not a string", 500, R"({"error":{"message":7}})", "The AI did not answer (HTTP 500): "},
      {"unreadable, stop reason", 200,
       R"({"content":[{"type":"text","text":"{\"summary\":\"cut"}],"stop_reason":"max_tokens"})",
       "The AI answer could not be read (stopped: max_tokens)). Run the AI again from the manage page."},
      {"unreadable, empty stop reason", 200,
       R"({"content":[{"type":"text","text":"no json"}],"stop_reason":""})",
       "The AI answer could not be read (stopped: )). Run the AI again from the manage page."},
      {"unreadable, no stop reason", 200, R"({"content":[{"type":"text","text":"no json"}]})",
       "The AI answer could not be read (stopped: ?)). Run the AI again from the manage page."},
  };
  for (const auto& c : cases) {
    AiUsage u;
    auto r = read_ai_answer(c.status, c.body, "m", u);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(ReadAiAnswer, UsageCountsEvenWhenTheCallFailed) {
  AiUsage u;
  u.in = 1;
  const std::string body =
      R"({"usage":{"input_tokens":40,"output_tokens":2},"error":{"message":"Overloaded"}})";
  auto r = read_ai_answer(529, body, "claude-haiku-5", u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "The AI did not answer (HTTP 529): Overloaded");
  // Usage adds to what u already holds: in starts at 1 and 40 tokens arrive, giving 41. The call
  // is counted and the model noted even though the answer failed.
  EXPECT_EQ(u.in, 41u);
  EXPECT_EQ(u.out, 2u);
  EXPECT_EQ(u.calls, 1u);
  EXPECT_EQ(u.model, "claude-haiku-5");
}

}  // namespace
}  // namespace bc
