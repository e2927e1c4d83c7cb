/*
 * Tests for the summary step: system_prompt and material_header, the thinking rule in
 * model_wants_thinking, build_ai_request turning metadata and an AiInput into a request body, and
 * ai_summarize sending that body and reading the reply. The AiSummarize fixture points the client
 * at a loopback TestServer through an environment variable. Each test scripts an answer, then
 * inspects the recorded request, the parsed result and the AiUsage counters. Failures are checked
 * by their exact messages and by whether usage was counted.
 */
#include "ai/summary.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.hpp"
#include "text/base64.hpp"
#include "support/loopback.hpp"
#include "support/test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using test::dead_port;
using test::RecordedRequest;
using test::TestResponse;
using test::TestServer;

// The default model belongs to a family that thinks, so requests built from it carry a thinking
// member.
Config config_with(std::string key, std::string model = "claude-sonnet-5-5") {
  Config c;
  c.anthropic_key = std::move(key);
  c.anthropic_model = std::move(model);
  return c;
}

// Shapes a successful reply: the usage JSON is spliced in as raw text, followed by one text block
// holding the model's words and an end_turn stop reason.
std::string model_answer(const std::string& text,
                         const char* usage = R"({"input_tokens":10,"output_tokens":4})") {
  Json body = Json::parse(std::string(R"({"usage":)") + usage + "}");
  body["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
  body["stop_reason"] = "end_turn";
  return body.dump();
}

// The text of one content block in the first message of a request body.
const Json& text_of(const Json& body, std::size_t block) {
  return body["messages"][0]["content"][block]["text"];
}

// Member names in stored order, so tests can check the order in which a body was serialized.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& el : obj.items()) keys.push_back(el.key());
  return keys;
}

class AiSummarize : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRAMBLECOVE_ANTHROPIC_URL", server_.base_url().c_str(), 1);
    // A developer's proxy must not stand between the code and the loopback stand-ins.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    // One folder per process, shared by this fixture's tests and removed after each of them.
    dir_ = fs::temp_directory_path() / ("bc-summary-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("BRAMBLECOVE_ANTHROPIC_URL");
    fs::remove_all(dir_);
  }
  // Replaces the handler for the messages path, so a later call in the same test sees the new
  // answer.
  void answer_with(std::string body, int status = 200) {
    server_.on("POST", "/v1/messages",
               [body, status](const RecordedRequest&) { return TestResponse::json(body, status); });
  }
  // Returns a null Json when no request has arrived.
  Json sent_body() const {
    auto r = server_.last_request();
    return r ? Json::parse(r->body) : Json();
  }

  TestServer server_;
  fs::path dir_;
};

// Twelve newlines and no trailing one make thirteen lines. The avoided-words list is 272
// characters long and sits, followed by a period, just before the field list.
TEST(SystemPrompt, ThirteenLinesWithTheAvoidedWords) {
  const std::string& p = system_prompt();
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 12);
  EXPECT_NE(p.back(), '\n');
  EXPECT_EQ(AVOIDED_WORDS.size(), 272u);
  EXPECT_NE(p.find("Never use these words: " + std::string(AVOIDED_WORDS) +
                   ".\nReply with only a JSON object "
                   "with these fields:\ntitle: "),
            std::string::npos);
  EXPECT_NE(
      p.find(" You receive one captured item (a web page, a document, an image, or a transcript of audio or "
             "video) and return a careful, factual record of it.\nRules: use only"),
      std::string::npos);
  EXPECT_TRUE(p.ends_with("up to about 4000 words, otherwise an empty string"));
}

// The Item type and Source lines always appear, empty if need be. The other lines follow in a
// fixed order, whatever order the members have, and only for values that are present and not an
// empty string. A null author is left out, a number such as 2024 is printed as it is, and notes
// keep their spaces.
TEST(MaterialHeader, LinesForTheFieldsPresent) {
  EXPECT_EQ(material_header(Json::object()), "Item type: \nSource: \n");
  EXPECT_EQ(material_header(Json{{"type", "url"},
                                 {"source", "https://a.example/"},
                                 {"title", ""},
                                 {"author", nullptr},
                                 {"notes", ""}}),
            "Item type: url\nSource: https://a.example/\n");
  EXPECT_EQ(
      material_header(Json{{"notes", " n "},
                           {"published", 2024},
                           {"description", "D"},
                           {"author", "A"},
                           {"title", "T"},
                           {"type", "file"},
                           {"source", "x.pdf"}}),
      "Item type: file\nSource: x.pdf\nSource title: T\nAuthor: A\nPublished: 2024\nPage description: D\n"
      "User notes:  n \n");
}

// The cases hold the rule: the sonnet, opus, haiku and fable families at generation 5 think. A
// leading space, a capital letter, generation 4 or an unknown family do not. The built request
// carries a thinking member exactly when the rule says yes.
TEST(ModelTest, OnlyFifthGenerationFamiliesThink) {
  const std::pair<const char*, bool> cases[] = {
      {"claude-sonnet-5-5", true},
      {"claude-opus-5", true},
      {"claude-haiku-5-1", true},
      {"claude-fable-5", true},
      {" claude-sonnet-5-5", false},
      {"Claude-sonnet-5-5", false},
      {"claude-sonnet-4-5", false},
      {"claude-opus-4-1", false},
      {"claude-haiku-4-5", false},
      {"claude-fable-4", false},
      {"", false},
      {"claude-poem-5", false},
  };
  for (const auto& [model, want] : cases) {
    EXPECT_EQ(model_wants_thinking(model), want) << model;
    // Empty metadata and plain text are enough to build a body for every model.
    auto body = build_ai_request(Json::object(), model, AiInput::Text{"x"});
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->contains("thinking"), want) << model;
  }
}

// The limit counts characters. 30000 passes of one three-byte and one one-byte character give
// 60000 characters in 120000 bytes, which pass whole. One more character cuts the text back to
// 60000, and the header says so; the cut text still travels as a single content block.
TEST(BuildAiRequest, TextIsCutAtSixtyThousandCharacters) {
  std::string exact;
  for (int i = 0; i < 30000; ++i)
    exact +=
        "\xE2\x82\xAC"
        "a";  // 60,000 characters, 120,000 bytes
  const Json meta = Json{{"type", "text"}, {"source", "pasted"}};
  // The header lines, a blank line, then the label whose ending differs between whole and cut
  // text.
  const std::string head = "Item type: text\nSource: pasted\n\nMaterial";

  auto whole = build_ai_request(meta, "m", AiInput::Text{exact});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(text_of(*whole, 0), head + ":\n<<<\n" + exact + "\n>>>");

  auto cut = build_ai_request(meta, "m", AiInput::Text{exact + "\xE2\x82\xAC"});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(text_of(*cut, 0),
            head + " (the first 60000 characters of a longer text):\n<<<\n" + exact + "\n>>>");
  EXPECT_EQ((*cut)["messages"][0]["content"].size(), 1u);
}

TEST(BuildAiRequest, PdfAndImageTravelAsBase64) {
  const fs::path dir = fs::temp_directory_path() / ("bc-build-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The length is given because the bytes hold a zero, which would end a plain C string after
  // eight bytes.
  std::string bytes("%PDF-1.4\0\xFF\xFE binary", 18);
  ASSERT_TRUE(write_file(dir / "a.pdf", bytes).has_value());
  const Json meta = Json{{"type", "file"}, {"source", "a.pdf"}};
  const std::string head =
      "Item type: file\nSource: a.pdf\n\nThe file is attached. Read it fully and fill every "
      "field, including text_excerpt.";

  // 20001 characters in 20003 bytes. The side text is cut to 20000 characters, leaving 19999 x and
  // one two-byte character, with no notice of the cut.
  std::string side(20001, 'x');
  side.replace(19999, 2, "\xC3\xA9\xC3\xA9");  // characters 20,000 and 20,001 take two bytes
  auto pdf = build_ai_request(meta, "m", AiInput::Pdf{dir / "a.pdf", side});
  ASSERT_TRUE(pdf.has_value());
  const Json& blocks = (*pdf)["messages"][0]["content"];
  // The file goes first as a base64 document block, and the prompt text second.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(dump_compact(blocks[0]),
            R"({"type":"document","source":{"type":"base64","media_type":"application/pdf",)"
            R"("data":")" +
                base64_encode(bytes) + R"("}})");
  // The text read by software follows on its own labelled line, after the instruction.
  EXPECT_EQ(blocks[1]["text"], head + "\nText read from the file by software (may be partial):\n" +
                                   side.substr(0, 19999) + "\xC3\xA9");

  // With no side text, the prompt ends after the instruction line.
  auto bare = build_ai_request(meta, "m", AiInput::Pdf{dir / "a.pdf", ""});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(text_of(*bare, 1), head);

  // The media type is passed through unchanged and the bytes are not checked against it, so the
  // PDF serves as an image.
  auto img = build_ai_request(meta, "m", AiInput::Image{dir / "a.pdf", "image/webp"});
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(dump_compact((*img)["messages"][0]["content"][0]),
            R"({"type":"image","source":{"type":"base64","media_type":"image/webp","data":")" +
                base64_encode(bytes) + R"("}})");
  EXPECT_EQ(text_of(*img, 1), head);

  // A missing file and a directory both fail before any request, with the system's error text
  // after a fixed prefix. Either message is accepted for both inputs.
  for (AiInput in :
       {AiInput(AiInput::Pdf{dir / "missing.pdf", "t"}), AiInput(AiInput::Image{dir, "image/png"})}) {
    auto r = build_ai_request(meta, "m", std::move(in));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message == "Could not read the file: No such file or directory" ||
                r.error().message == "Could not read the file: Is a directory")
        << r.error().message;
  }
  fs::remove_all(dir);
}

// The reply inside a json code fence is unwrapped, and the keywords are lowercased and
// deduplicated, so "Tax" and "tax" become one. The key is trimmed of spaces and tabs before it
// goes into x-api-key, and no authorization header is sent.
TEST_F(AiSummarize, SendsTheRequestAndReadsTheAnswer) {
  answer_with(model_answer("```json\n{\"title\":\"Budget hearing\",\"keywords\":[\"Tax\",\"tax\"]}\n```"));
  AiUsage usage;
  const Json meta = Json{{"type", "text"}, {"source", "pasted"}, {"title", "Notes"}};
  auto r = ai_summarize(meta, config_with("  sk-test \t"), AiInput::Text{"Hello"}, usage);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["title"], "Budget hearing");
  EXPECT_EQ((*r)["keywords"], Json::array({"tax"}));
  // Usage adds the reply's token counts, one call and the model name, together with a cost.
  EXPECT_EQ(dump_compact(ai_usage(usage)),
            R"({"in":10,"out":4,"calls":1,"model":"claude-sonnet-5-5","cost":9e-05})");

  ASSERT_EQ(server_.request_count(), 1u);
  const RecordedRequest req = *server_.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-test");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_FALSE(req.has_header("authorization"));

  const Json body = Json::parse(req.body);
  EXPECT_EQ(req.body, dump_compact(body));  // compact, members in their order
  // The thinking member comes last, after the messages.
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"model", "max_tokens", "system", "messages", "thinking"}));
  EXPECT_EQ(body["model"], "claude-sonnet-5-5");
  EXPECT_EQ(body["max_tokens"], 8000);
  EXPECT_EQ(body["system"], system_prompt());
  EXPECT_EQ(dump_compact(body["thinking"]), R"({"type":"between_tools"})");
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(keys_of(body["messages"][0]), (std::vector<std::string>{"role", "content"}));
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // A title in the metadata adds a Source title line. The pasted text sits between <<< and >>>
  // after a blank line.
  EXPECT_EQ(
      dump_compact(body["messages"][0]["content"]),
      dump_compact(Json::array({Json{{"type", "text"},
                                     {"text",
                                      "Item type: text\nSource: pasted\nSource title: Notes\n\nMaterial:"
                                      "\n<<<\nHello\n>>>"}}})));
}

// The model name is neither trimmed nor lowercased: it is sent and recorded as stored, and its
// leading space means no thinking. An empty reply object yields exactly the defaults of
// build_ai_result.
TEST_F(AiSummarize, ModelIsSentAsStored) {
  answer_with(model_answer("{}"));
  AiUsage usage;
  auto r = ai_summarize(Json::object(), config_with("k", " Claude-Opus-5 "), AiInput::Text{""}, usage);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Json body = sent_body();
  EXPECT_EQ(body["model"], " Claude-Opus-5 ");
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_EQ(usage.model, " Claude-Opus-5 ");
  EXPECT_EQ(dump_compact(*r), dump_compact(build_ai_result(Json::object())));
}

// An empty or blank key and an unreadable file both fail before any request is sent. A refused
// connection gives a fixed prefix followed by a non-empty detail. None of these failures counts a
// call or records the model in the shared usage.
TEST_F(AiSummarize, FailuresBeforeAnAnswer) {
  answer_with(model_answer("{}"));
  AiUsage usage;
  for (const char* key : {"", "   \t\n"}) {
    auto r = ai_summarize(Json::object(), config_with(key), AiInput::Text{"x"}, usage);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "No Anthropic key is saved (Settings page); the item was stored without an AI summary.");
  }
  auto unreadable =
      ai_summarize(Json::object(), config_with("k"), AiInput::Pdf{dir_ / "gone.pdf", ""}, usage);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message, "Could not read the file: No such file or directory");
  // The server saw nothing, so the key and file checks come before the network.
  EXPECT_EQ(server_.request_count(), 0u);

  ::setenv("BRAMBLECOVE_ANTHROPIC_URL", ("http://127.0.0.1:" + std::to_string(dead_port())).c_str(), 1);
  auto refused = ai_summarize(Json::object(), config_with("k"), AiInput::Text{"x"}, usage);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("The AI call failed: ")) << refused.error().message;
  EXPECT_GT(refused.error().message.size(), std::string("The AI call failed: ").size());

  EXPECT_EQ(usage.calls, 0u);
  EXPECT_EQ(usage.model, "");
}

// The server holds its answer for five seconds while the limit is 300 ms. The call must give up
// well within four seconds and leave usage untouched.
TEST_F(AiSummarize, TimeOutLeavesUsageAlone) {
  server_.on("POST", "/v1/messages", [](const RecordedRequest&) {
    auto res = TestResponse::json(model_answer("{\"title\":\"late\"}"));
    res.delay = std::chrono::seconds(5);
    return res;
  });
  AiUsage usage;
  const auto start = std::chrono::steady_clock::now();
  auto r = ai_summarize(Json::object(), config_with("k"), AiInput::Text{"x"}, usage,
                        AiRequestLimits{std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("The AI call failed: ")) << r.error().message;
  EXPECT_EQ(usage.calls, 0u);
  EXPECT_EQ(usage.in, 0u);
  EXPECT_EQ(usage.model, "");
}

// Both 302 and 307 come back as the failure message with an empty detail. The other server never
// sees a request, so the key is not sent on.
TEST_F(AiSummarize, RedirectIsAnsweredNotFollowed) {
  // The key travels in a header of its own, which the HTTP library would hand on to any
  // host a redirect names.
  TestServer elsewhere;
  elsewhere.fallback(
      [](const RecordedRequest&) { return TestResponse::json(model_answer("{\"title\":\"x\"}")); });
  for (int status : {302, 307}) {
    const std::string target = elsewhere.url("/v1/messages");
    server_.on("POST", "/v1/messages",
               [target, status](const RecordedRequest&) { return TestResponse::redirect(target, status); });
    AiUsage usage;
    auto r = ai_summarize(Json::object(), config_with("sk-secret"), AiInput::Text{"x"}, usage);
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_EQ(r.error().message, "The AI did not answer (HTTP " + std::to_string(status) + "): ");
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// An error reply's error.message becomes the detail, and its usage is counted: one call and 7
// input tokens. A plain-text body gives an empty detail and adds no call, so calls stays at 1
// across the two requests that share usage.
TEST_F(AiSummarize, HttpErrorsKeepTheirUsage) {
  answer_with(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},)"
              R"("usage":{"input_tokens":7,"output_tokens":0}})",
              529);
  AiUsage usage;
  auto r = ai_summarize(Json::object(), config_with("k"), AiInput::Text{"x"}, usage);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "The AI did not answer (HTTP 529): Overloaded");
  EXPECT_EQ(usage.calls, 1u);
  EXPECT_EQ(usage.in, 7u);

  answer_with("Bad gateway", 502);
  auto plain = ai_summarize(Json::object(), config_with("k"), AiInput::Text{"x"}, usage);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, "The AI did not answer (HTTP 502): ");
  EXPECT_EQ(usage.calls, 1u);
}

// A status that arrived is the model's answer even when its body broke off: the body
// is read as unreadable, not reported as a failed call.
TEST_F(AiSummarize, CutOffAnswerKeepsItsStatus) {
  // Both a success status and an error status give the not-answered message with an empty detail.
  for (int status : {200, 529}) {
    server_.on("POST", "/v1/messages", [status](const RecordedRequest&) {
      return TestResponse::cut_off(R"({"content":[{"type":"text","text":"{\"title\":\"Half)", status);
    });
    AiUsage usage;
    auto r = ai_summarize(Json::object(), config_with("k"), AiInput::Text{"x"}, usage);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "The AI did not answer (HTTP " + std::to_string(status) + "): ");
  }
}

}  // namespace
}  // namespace bc
