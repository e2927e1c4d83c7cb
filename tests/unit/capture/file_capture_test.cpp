/*
 * Tests the capture of stored files from end to end, with a local test server playing the model
 * and transcription services through environment variables. Each test stores an original in a new
 * item folder and runs `capture_file` inside an item change that is completed only on success. It
 * then checks the returned meta, the files left in the folder and the requests the model received.
 * Image, audio and video cases make real media with ffmpeg. The duration formatter and the
 * scanned-note helpers are also tested on their own.
 */
#include "capture/file_capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "text/base64.hpp"
#include "store/item_files.hpp"
#include "store/item_change.hpp"
#include "store/items.hpp"
#include "text/json.hpp"
#include "support/test_server.hpp"
#include "unit/capture/record_keys.hpp"
#include "support/pdf_bytes.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using test::RecordedRequest;
using test::TestResponse;
using test::TestServer;

// Matching is case-sensitive: a note with the lower-case "may be scanned" is treated as marked,
// while "It May Be Scanned" is not.
constexpr std::string_view SCANNED_NOTE =
    "Little text could be read from this PDF (it may be scanned). When the AI summary runs it reads the "
    "PDF itself and stores what it can read.";
// The image tests compare the item's error with this text exactly.
constexpr std::string_view IMAGE_NOTE =
    "This image type or size cannot be sent to the AI (JPEG, PNG, GIF or WebP up to 20 MB). It was stored "
    "without a description.";

TEST(FormatDuration, Table) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0.5, ""},
      {0, ""},
      {-5, ""},
      {std::nan(""), ""},
      {1, "0:01"},
      {59.9, "0:59"},
      {600, "10:00"},
      {3599, "59:59"},
      {3600, "1:00:00"},
      {3661.7, "1:01:01"},
      {360000, "100:00:00"},
      {1e30, "5124095576030431:00:15"},  // the largest 64-bit count of seconds
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

// Marked notes are removed in place and the others keep their relative order.
TEST(ScannedNotes, OnlyTheMarkedNotesGoAndTheOrderStays) {
  EXPECT_TRUE(contains_scanned_marker(SCANNED_NOTE));
  EXPECT_FALSE(contains_scanned_marker("It May Be Scanned"));
  CaptureNotes notes = {"first", std::string(SCANNED_NOTE), "second", "this may be scanned too", "third"};
  drop_scanned_notes(notes);
  EXPECT_EQ(notes, (CaptureNotes{"first", "second", "third"}));
}

// A messages-API reply whose single text block holds the record as JSON, with usage of 100 input
// and 20 output tokens; the tests compare `ai.in` with 100.
std::string model_answer(const std::string& title) {
  Json record = {{"title", title}, {"summary", "A short summary."}, {"category", "Testing"}};
  Json body = {{"content", Json::array({Json{{"type", "text"}, {"text", record.dump()}}})},
               {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}},
               {"stop_reason", "end_turn"}};
  return body.dump();
}

// `-v error` keeps ffmpeg quiet and `-y` lets it overwrite. A spawn failure, a 60 s timeout or a
// non-zero exit all give false.
bool run_ffmpeg(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(60);
  auto r = run_process(spec);
  return r && r->success();
}

class FileCapture : public ::testing::Test {
 protected:
  // The model and transcription base addresses point at the local server, the PDF text helper is
  // taken from the build folder, and both `no_proxy` spellings keep loopback requests away from
  // any proxy.
  void SetUp() override {
    ::setenv("BRAMBLECOVE_ANTHROPIC_URL", server_.base_url().c_str(), 1);
    ::setenv("BRAMBLECOVE_DEEPGRAM_URL", server_.base_url().c_str(), 1);
    ::setenv("BRAMBLECOVE_PDFTEXT", (fs::path(BC_BINARY_DIR) / "bramblecove-pdftext").c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    // The pid and the test name keep parallel runs apart, and anything a previous run left under
    // that name is removed first.
    root_ = fs::temp_directory_path() / ("bc-filecap-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "items");
    // With a model key set the AI step runs. No transcription key is set here, so audio and video
    // skip transcription unless a test sets one.
    config_.anthropic_key = "test-key";
    config_.anthropic_model = "claude-test";
    limits_.ai.timeout = std::chrono::seconds(20);
    limits_.transcribe.request_timeout = std::chrono::seconds(20);
  }
  void TearDown() override {
    ::unsetenv("BRAMBLECOVE_ANTHROPIC_URL");
    ::unsetenv("BRAMBLECOVE_DEEPGRAM_URL");
    fs::remove_all(root_);
  }

  // The handler answers every POST to the messages path with `body` and `status`. The scanned-PDF
  // test relies on a later call taking over from an earlier one.
  void ai_answers(std::string body, int status = 200) {
    server_.on("POST", "/v1/messages",
               [body, status](const RecordedRequest&) { return TestResponse::json(body, status); });
  }

  // A new item of `type` whose stored original holds `bytes` (or is left for the caller
  // to write when nullopt); `name` is the uploaded name.
  fs::path stored(std::string_view type, std::string_view name, std::optional<std::string> bytes) {
    // Each call replaces `meta_` and `dir_`, so a test that stores twice goes on with the newest
    // item.
    meta_ = new_item_meta(type, fs::path(name).stem().string(), name);
    std::string ext = fs::path(name).extension().string();
    // The original keeps the uploaded extension as written, for example `Report.PDF` becomes
    // `original.PDF`; a name without one gets `.bin`.
    std::string file = "original" + (ext.empty() ? std::string(".bin") : ext);
    meta_files(meta_)["original"] = file;
    dir_ = *item_dir(root_, json_str(meta_, "id"), true);
    if (bytes) {
      EXPECT_TRUE(write_file(dir_ / file, *bytes));
    }
    return dir_ / file;
  }

  Result<CapturedItem> run(const fs::path& file, std::string_view name, bool ai = true) {
    return capture(meta_, file, name, ai);
  }

  // An update of the item the fixture made: a failure keeps its folder for the test to see.
  Result<CapturedItem> capture(const Json& meta, const fs::path& file, std::string_view name, bool ai) {
    // A failed `begin`, for example on an id that escapes the store, ends the capture with its
    // error. `done` is called only after a successful capture.
    auto change = ItemChange::begin(store_, root_, json_str(meta, "id"), ItemChange::Kind::update);
    if (!change) return std::unexpected(change.error());
    // Usage starts from zero, so the counts in the meta come only from this capture.
    auto got = capture_file(store_, *change, meta, AiUsage{}, config_, root_, file, name, ai, limits_);
    if (got) change->done();
    return got;
  }

  // The request body the model was sent; null when none was sent.
  Json sent() const {
    // Only the very last request is looked at; if it went to another path, such as transcription,
    // the result is null.
    auto r = server_.last_request();
    return r && r->path == "/v1/messages" ? Json::parse(r->body) : Json();
  }
  std::size_t model_calls() const {
    std::size_t n = 0;
    // The comparison adds 1 or 0, counting the requests to the messages path.
    for (const auto& r : server_.requests()) n += r.path == "/v1/messages";
    return n;
  }
  // The i-th content block of the first message sent to the model.
  static const Json& block(const Json& body, std::size_t i) { return body["messages"][0]["content"][i]; }

  TestServer server_;
  ItemStore store_;
  fs::path root_;
  fs::path dir_;
  Json meta_;
  Config config_;
  CaptureLimits limits_;
};

// Runs of spaces shrink to one and four newlines to one blank line. `size` is the original's 35
// bytes, while `text_chars` counts the 31 characters of "Hello there.", two newlines and "Second
// paragraph.".
TEST_F(FileCapture, PlainTextDocumentWithTheAiStep) {
  ai_answers(model_answer("Model title"));
  auto file = stored("document", "notes.txt", "Hello   there.\n\n\n\nSecond paragraph.");
  auto got = run(file, "notes.txt");
  ASSERT_TRUE(got) << got.error().message;
  const Json& m = got->meta;
  EXPECT_EQ(m["status"], "done");
  EXPECT_EQ(m["size"], 35u);
  EXPECT_EQ(m["files"]["text"], "content.txt");
  EXPECT_EQ(*read_file(dir_ / "content.txt"), "Hello there.\n\nSecond paragraph.");
  EXPECT_EQ(m["text_chars"], 31u);
  EXPECT_EQ(m["summary"], "A short summary.");
  EXPECT_EQ(m["error"], "");
  EXPECT_EQ(got->usage.calls, 1u);
  EXPECT_EQ(m["ai"]["calls"], 1u);
  EXPECT_EQ(m["ai"]["in"], 100u);
  // The text went to the model as text, not as a file.
  Json body = sent();
  std::string all = body["messages"][0]["content"].dump();
  EXPECT_NE(all.find("Second paragraph."), std::string::npos);
  EXPECT_EQ(all.find("\"document\""), std::string::npos);
  // What was answered is what was saved.
  auto saved = load_meta(root_, json_str(m, "id"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(dump_compact(*saved), dump_compact(m));
}

// An HTTP 529 from the model does not fail the capture: the item is saved as "stored" with the
// status in its error.
TEST_F(FileCapture, FailedAiStepKeepsTheItemAsStoredWithTheMessage) {
  ai_answers(R"({"error":{"message":"overloaded"}})", 529);
  auto file = stored("document", "a.md", "# Heading\n\nBody text.");
  auto got = run(file, "a.md");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["status"], "stored");
  EXPECT_NE(json_str(got->meta, "error").find("HTTP 529"), std::string::npos) << got->meta["error"];
  EXPECT_TRUE(load_meta(root_, json_str(got->meta, "id")));
}

// With the AI flag off, text is still extracted and written; only the request to the model is
// skipped.
TEST_F(FileCapture, AiFlagOffSkipsOnlyTheModelCall) {
  auto file = stored("document", "a.txt", "Some words.");
  auto got = run(file, "a.txt", false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["status"], "stored");
  EXPECT_EQ(got->meta["files"]["text"], "content.txt");
  EXPECT_EQ(got->meta["ai"]["calls"], 0u);
  EXPECT_EQ(model_calls(), 0u);
}

// Whitespace-only text gives no text file. The model instead gets a placeholder naming the file
// and its size, here 4 bytes.
TEST_F(FileCapture, DocumentWithoutTextSendsThePlaceholder) {
  ai_answers(model_answer("x"));
  auto file = stored("document", "empty.txt", std::string(" \n\n "));
  auto got = run(file, "empty.txt");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->meta["files"].contains("text"));
  EXPECT_FALSE(fs::exists(dir_ / "content.txt"));
  EXPECT_NE(sent()["messages"][0]["content"].dump().find(
                "(No text could be read from this file. Name: empty.txt, size: 4 B)"),
            std::string::npos);
}

// Contents are sniffed whatever the name. Plain words are read as text and HTML is read as a web
// page (its article text only), each with a note in `error`, and neither is sent as a PDF.
TEST_F(FileCapture, FilesNamedPdfThatAreNot) {
  const struct {
    const char* bytes;
    const char* note;
    const char* text;
  } cases[] = {
      {"Just  some\n\n\n\nplain words",
       "This file is named .pdf but is not a PDF, so it was read as plain text.", "Just some\n\nplain words"},
      {"<!DOCTYPE html><html><head><title>T</title></head><body><article><p>Saved page body "
       "text.</p></article>"
       "</body></html>",
       "This file is named .pdf but is really a saved web page (HTML), so it was read as a web page.",
       "Saved page body text."},
  };
  for (const auto& c : cases) {
    ai_answers(model_answer("x"));
    auto file = stored("document", "paper.pdf", std::string(c.bytes));
    auto got = run(file, "paper.pdf");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->meta["status"], "done");
    EXPECT_EQ(got->meta["error"], c.note);
    EXPECT_EQ(*read_file(dir_ / "content.txt"), c.text);
    std::string sent_text = sent()["messages"][0]["content"].dump();
    // The text is JSON-escaped as it appears in the request, and the first ten characters after
    // the opening quote are searched. For the first case that is `Just some\`, the backslash
    // beginning the escaped newline.
    EXPECT_NE(sent_text.find(Json(std::string(c.text)).dump().substr(1, 10)), std::string::npos);
    EXPECT_EQ(sent_text.find("\"document\""), std::string::npos) << "sent as a PDF";
  }
}

// A PDF signature two bytes in is still recognised, and the upper-case `.PDF` extension is
// accepted. Two pages go to the model as a document block, while 101 pages, or a file above
// `AI_PDF_MAX_BYTES`, go as extracted text.
TEST_F(FileCapture, PdfSentAsFileUnlessTooLongOrTooLarge) {
  ai_answers(model_answer("x"));
  // The signature a few bytes in still counts.
  auto file = stored("document", "Report.PDF", "\n\n" + make_pdf({"Alpha page", "Beta page"}));
  auto got = run(file, "Report.PDF");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->meta["pages"], 2u);
  EXPECT_EQ(block(sent(), 0)["type"], "document");

  std::vector<std::string> many(101, "Page words here");
  file = stored("document", "long.pdf", make_pdf(many));
  got = run(file, "long.pdf");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["pages"], 101u);
  EXPECT_NE(sent()["messages"][0]["content"].dump().find("Page words here"), std::string::npos);
  EXPECT_EQ(sent()["messages"][0]["content"].dump().find("\"document\""), std::string::npos);

  // The second argument pads the PDF; the assertion confirms it really ends up above the byte
  // limit.
  file = stored("document", "big.pdf", make_pdf({"Large file words"}, AI_PDF_MAX_BYTES));
  ASSERT_GT(fs::file_size(file), AI_PDF_MAX_BYTES);
  got = run(file, "big.pdf");
  ASSERT_TRUE(got);
  EXPECT_EQ(sent()["messages"][0]["content"].dump().find("\"document\""), std::string::npos);
  EXPECT_NE(sent()["messages"][0]["content"].dump().find("Large file words"), std::string::npos);
}

// A 45,000-byte PDF holding one short word counts as scanned. When the model reads it, `error`
// stays empty and `pdf_note` explains. When the model call fails, `error` starts with the scanned
// note and no `pdf_note` is written.
TEST_F(FileCapture, ScannedPdfNoteGivesWayToThePdfNoteOnlyWhenTheAiRead) {
  ai_answers(model_answer("x"));
  auto file = stored("document", "scan.pdf", make_pdf({"short"}, 45'000));
  auto got = run(file, "scan.pdf");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["status"], "done");
  EXPECT_EQ(got->meta["error"], "");
  EXPECT_EQ(
      got->meta["pdf_note"],
      "Little text was stored in the PDF itself (it may be scanned); the AI read the pages directly for the "
      "summary.");

  ai_answers("{}", 500);
  file = stored("document", "scan.pdf", make_pdf({"short"}, 45'000));
  got = run(file, "scan.pdf");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["status"], "stored");
  EXPECT_TRUE(json_str(got->meta, "error").starts_with(SCANNED_NOTE)) << got->meta["error"];
  EXPECT_FALSE(got->meta.contains("pdf_note"));
}

class ImageCapture : public FileCapture {
 protected:
  // A small real JPEG padded after its end marker to exactly `size` bytes (decoders stop
  // at the end marker).
  std::string jpeg_of_size(std::size_t size) {
    fs::path tmp = root_ / "src.jpg";
    EXPECT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", tmp.string()}));
    std::string bytes = read_file(tmp).value_or("");
    if (bytes.size() < size) bytes.append(size - bytes.size(), '\0');
    return bytes;
  }
  // Returns the base64 image data of the first block, or empty text when no request was sent.
  std::string sent_image_data() const {
    Json b = sent();
    return b.is_null() ? "" : block(b, 0)["source"]["data"].get<std::string>();
  }
};

// A 5,000,000-byte JPEG is reduced into a working copy, `ai-send.jpg`, which is sent and then
// removed. Its base64 stays under a million characters, and the thumbnail stays.
TEST_F(ImageCapture, LargeJpegGoesAsTheReducedCopyWhichIsRemoved) {
  ai_answers(model_answer("x"));
  auto file = stored("image", "photo.jpg", jpeg_of_size(5'000'000));
  auto got = run(file, "photo.jpg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["files"]["thumb"], "thumb.jpg");
  EXPECT_TRUE(fs::exists(dir_ / "thumb.jpg"));
  EXPECT_FALSE(fs::exists(dir_ / "ai-send.jpg"));
  EXPECT_EQ(block(sent(), 0)["source"]["media_type"], "image/jpeg");
  EXPECT_LT(sent_image_data().size(), 1'000'000u);
  EXPECT_EQ(got->meta["status"], "done");
}

// Reduction happens only strictly above the limit: a file of exactly that size is sent byte for
// byte.
TEST_F(ImageCapture, JpegOfExactlyTheLimitGoesWhole) {
  ai_answers(model_answer("x"));
  std::string bytes = jpeg_of_size(AI_IMAGE_REDUCE_ABOVE);
  auto file = stored("image", "photo.jpeg", bytes);
  auto got = run(file, "photo.jpeg");
  ASSERT_TRUE(got);
  EXPECT_EQ(sent_image_data(), base64_encode(bytes));
}

// Neither image reaches the model: a BMP is not a sendable type, and a 25 MB PNG that cannot be
// decoded or reduced stays too large. Both are stored with the image note.
TEST_F(ImageCapture, UnsendableImagesGetTheNoteAndNoModelCall) {
  ai_answers(model_answer("x"));
  // A bitmap type the AI does not take: its thumbnail is still tried (and fails here).
  auto file = stored("image", "scan.bmp", std::string("BM not really a bitmap"));
  auto got = run(file, "scan.bmp");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["error"], IMAGE_NOTE);
  EXPECT_EQ(got->meta["status"], "stored");
  // A 25 MB "PNG" that cannot be reduced stays too large to send.
  file = stored("image", "huge.png", std::string(25'000'000, 'x'));
  got = run(file, "huge.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["error"], IMAGE_NOTE);
  EXPECT_EQ(got->meta["status"], "stored");
  EXPECT_FALSE(got->meta["files"].contains("thumb"));
  EXPECT_EQ(model_calls(), 0u);
}

// The reduced copy is still made and removed with the AI off, and no note is written.
TEST_F(ImageCapture, AiOffStillMakesAndRemovesTheReducedCopy) {
  auto file = stored("image", "photo.jpg", jpeg_of_size(5'000'000));
  auto got = run(file, "photo.jpg", false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["status"], "stored");
  EXPECT_EQ(got->meta["files"]["thumb"], "thumb.jpg");
  EXPECT_FALSE(fs::exists(dir_ / "ai-send.jpg"));
  EXPECT_EQ(got->meta["error"], "");
}

// ffmpeg writes a 2.5 s tone into the original's path, which truncates to 0:02. The error holds
// the transcription's note, and no text file or model call follows.
TEST_F(FileCapture, AudioWithoutTranscriptTakesItsDurationFromFfprobe) {
  // No transcription key: the transcription's note, and ffprobe gives the duration.
  auto file = stored("audio", "tone.wav", std::nullopt);
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2.5", file.string()}));
  // Left behind by a shrink: removed at the end.
  ASSERT_TRUE(write_file(dir_ / "audio.m4a", "x"));
  auto got = run(file, "tone.wav");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->meta["duration"], "0:02");
  EXPECT_FALSE(json_str(got->meta, "error").empty());
  EXPECT_EQ(got->meta["status"], "stored");
  EXPECT_FALSE(fs::exists(dir_ / "content.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "audio.m4a"));
  EXPECT_EQ(model_calls(), 0u);
}

// The service reports 4000.2 s, which truncates to 4000 s, that is 1 h 6 min 40 s, and replaces
// the file's own 5 s. The transcript becomes the item text (18 characters) and is what goes to the
// model.
TEST_F(FileCapture, VideoWithTranscriptGetsFrameThumbAndTextInput) {
  config_.deepgram_key = "dg-key";
  server_.on("POST", "/v1/listen", [](const RecordedRequest&) {
    return TestResponse::json(
        R"({"metadata":{"duration":4000.2},"results":{"channels":[{"alternatives":[{"transcript":"Spoken words here."}]}]}})");
  });
  ai_answers(model_answer("x"));
  auto file = stored("video", "clip.mp4", std::nullopt);
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=5:size=320x240:rate=10", "-pix_fmt",
                          "yuv420p", file.string()}));
  auto got = run(file, "clip.mp4");
  ASSERT_TRUE(got) << got.error().message;
  const Json& m = got->meta;
  EXPECT_EQ(m["duration"], "1:06:40");  // the service's duration wins over the file's
  EXPECT_EQ(m["files"]["frame"], "frame.jpg");
  EXPECT_EQ(m["files"]["thumb"], "thumb.jpg");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "frame.jpg"));
  EXPECT_EQ(*read_file(dir_ / "content.txt"), "Spoken words here.");
  EXPECT_EQ(m["text_chars"], 18u);
  EXPECT_EQ(m["status"], "done");
  EXPECT_NE(sent()["messages"][0]["content"].dump().find("Spoken words here."), std::string::npos);
  // Key order: the files roles in the order they were set.
  std::vector<std::string> roles;
  // The Json type keeps insertion order, which is what makes this order checkable.
  for (const auto& [k, v] : m["files"].items()) roles.push_back(k);
  EXPECT_EQ(roles, (std::vector<std::string>{"original", "text", "frame", "thumb"}));
}

using bc::testing::key_order;
using bc::testing::RECORD_KEYS;

// Each case fixes the meta key order. AI keys appear only when the model ran, `pdf_note` only for
// the scanned PDF, and a text role only when text was read; audio without transcription and the
// `url` type keep just the original.
TEST_F(ImageCapture, MetaKeysKeepTheirOrder) {
  ai_answers(model_answer("Model title"));
  const struct {
    const char* type;
    const char* name;
    std::optional<std::string> bytes;
    bool ai;
    std::string keys;
  } cases[] = {
      {"document", "notes.txt", "Some words.", true,
       RECORD_KEYS + ",ai_title,content_type,verifiable,ai_at | files:original,text,"},
      {"document", "scan.pdf", make_pdf({"short"}, 45'000), true,
       RECORD_KEYS + ",ai_title,content_type,verifiable,ai_at,pdf_note | files:original,text,"},
      {"document", "fake.pdf", "<!doctype html><p>Saved page.</p>", false,
       RECORD_KEYS + " | files:original,text,"},
      {"image", "photo.jpg", jpeg_of_size(2000), true,
       RECORD_KEYS + ",ai_title,content_type,verifiable,ai_at | files:original,thumb,"},
      {"audio", "tone.wav", std::nullopt, false, RECORD_KEYS + " | files:original,"},
      {"url", "x.bin", "abc", false, RECORD_KEYS + " | files:original,"},
  };
  for (const auto& c : cases) {
    auto file = stored(c.type, c.name, c.bytes);
    // Cases without bytes get a 1.5 s tone written by ffmpeg into the original's path.
    if (!c.bytes) {
      ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1.5", file.string()}));
    }
    auto got = run(file, c.name, c.ai);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(key_order(got->meta), c.keys) << c.name;
  }
}

TEST_F(FileCapture, OtherTypesAreStoredAsTheyAre) {
  auto file = stored("url", "x.bin", std::string("abc"));
  auto got = run(file, "x.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["status"], "stored");
  EXPECT_EQ(got->meta["size"], 3u);
  EXPECT_EQ(model_calls(), 0u);
}

TEST_F(FileCapture, FailuresThatEndTheCapture) {
  // A bad id.
  auto file = stored("document", "a.txt", std::string("words"));
  Json bad = meta_;
  bad["id"] = "../escape";
  auto got = capture(bad, file, "a.txt", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Bad item id");

  // content.txt cannot be written: no meta.json either.
  fs::create_directory(dir_ / "content.txt");
  got = run(file, "a.txt", false);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message.empty());
  EXPECT_FALSE(fs::exists(dir_ / "meta.json"));

  // meta.json cannot be written.
  file = stored("document", "b.txt", std::string("words"));
  fs::create_directory(dir_ / "meta.json");
  got = run(file, "b.txt", false);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message.empty());
}

// A missing original is not fatal: size is 0 and the extraction's note is kept.
TEST_F(FileCapture, UnreadableFileHasSizeZero) {
  auto file = stored("document", "gone.txt", std::nullopt);
  auto got = run(file, "gone.txt", false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["size"], 0u);
  EXPECT_FALSE(json_str(got->meta, "error").empty());  // the extraction's note
}

}  // namespace
}  // namespace bc
