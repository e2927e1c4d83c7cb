/*
 * Tests for transcribe, which turns an audio file into a Transcript holding text, duration and a
 * note. Deepgram is tried first when its key is set; a 200 from it is final, and only a failure
 * hands the file to OpenAI, whose note then replaces Deepgram's. Both services' URLs point at one
 * loopback TestServer, so tests script each endpoint and count requests by path. The Shrink suite
 * runs the real ffmpeg to check that files above SHRINK_ABOVE_BYTES become mono audio.m4a before
 * any key is looked at.
 */
#include "ai/transcribe.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "text/json.hpp"
#include "config/tools.hpp"
#include "support/loopback.hpp"
#include "support/test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using test::dead_port;
using test::RecordedRequest;
using test::TestResponse;
using test::TestServer;

constexpr const char* DEEPGRAM = "/v1/listen";
constexpr const char* OPENAI = "/v1/audio/transcriptions";
// The note when neither key is set; text and duration stay empty.
constexpr const char* NO_KEY =
    "No transcription key is saved (Deepgram or OpenAI on the Settings page). The file is stored, not "
    "transcribed.";

Config keys(std::string deepgram, std::string openai) {
  Config c;
  c.deepgram_key = std::move(deepgram);
  c.openai_key = std::move(openai);
  return c;
}

// Creates an empty file and extends it to the given size, so its content is zeros.
void make_sized(const fs::path& p, std::uint64_t size) {
  ASSERT_TRUE(write_file(p, "").has_value());
  fs::resize_file(p, size);
}

class Transcribe : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRAMBLECOVE_DEEPGRAM_URL", server_.base_url().c_str(), 1);
    // A developer's proxy must not stand between the code and the loopback stand-ins.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("BRAMBLECOVE_OPENAI_URL", (server_.base_url() + "/").c_str(), 1);
    // Named per test and per process, and cleared first, so each test starts with an empty folder.
    dir_ = fs::temp_directory_path() / ("bc-transcribe-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "talk.mp3";
    // 10000 bytes of i*7 wrapped to a char. Since 7 is odd, the pattern passes through every byte
    // value, zero included, so the upload must travel as raw binary.
    for (int i = 0; i < 10000; ++i) bytes_ += static_cast<char>(i * 7);
    ASSERT_TRUE(write_file(file_, bytes_).has_value());
  }
  void TearDown() override {
    ::unsetenv("BRAMBLECOVE_DEEPGRAM_URL");
    ::unsetenv("BRAMBLECOVE_OPENAI_URL");
    fs::remove_all(dir_);
  }
  // Each call replaces the handler, so a case sees only the last scripted answer.
  void deepgram(std::string body, int status = 200) {
    server_.on("POST", DEEPGRAM,
               [body, status](const RecordedRequest&) { return TestResponse::json(body, status); });
  }
  void openai(std::string body, int status = 200) {
    server_.on("POST", OPENAI,
               [body, status](const RecordedRequest&) { return TestResponse::json(body, status); });
  }
  // How many recorded requests went to a path. The path excludes the query, so Deepgram's calls
  // match DEEPGRAM.
  std::size_t count(const char* path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }
  Transcript run(const Config& config, const TranscribeLimits& limits = {}) {
    return transcribe(file_, "talk.mp3", dir_, config, limits);
  }

  TestServer server_;
  fs::path dir_;
  fs::path file_;
  std::string bytes_;
};

// Keys made only of spaces, tabs or newlines count as missing, and no request is made.
TEST_F(Transcribe, NoKeyAtAll) {
  for (const auto& c : {keys("", ""), keys("  ", "\t\n")}) {
    const Transcript t = run(c);
    EXPECT_EQ(t.text, "");
    EXPECT_EQ(t.duration, 0);
    EXPECT_EQ(t.note, NO_KEY);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// The key is trimmed and sent with the Token scheme. The file goes as the raw body with its exact
// length, not chunked, and the query asks for formatting, paragraphs and language detection.
TEST_F(Transcribe, DeepgramRequestStreamsTheFile) {
  deepgram(R"({"results":{"channels":[{"alternatives":[{"transcript":"hi"}]}]}})");
  const Transcript t = run(keys("  dg-key ", ""));
  EXPECT_EQ(t.note, "");
  ASSERT_EQ(server_.request_count(), 1u);
  const RecordedRequest r = *server_.last_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target,
            "/v1/listen?model=nova-2&smart_format=true&punctuate=true&paragraphs=true&detect_language=true");
  EXPECT_EQ(r.header("authorization"), "Token dg-key");
  EXPECT_EQ(r.header("content-type"), "audio/mpeg");
  EXPECT_EQ(r.header("content-length"), "10000");
  EXPECT_FALSE(r.has_header("transfer-encoding"));
  EXPECT_TRUE(r.body == bytes_);
}

// The paragraphs transcript wins when it is a string: runs of spaces are collapsed, blank lines
// are cut to one and the ends are trimmed. Otherwise the plain transcript is used. Duration comes
// from metadata.duration, whole numbers included, and is 0 when absent. Whitespace-only speech, no
// alternatives, or a body that is not JSON all give the no-speech note, yet a duration that
// arrived is still kept.
TEST_F(Transcribe, DeepgramAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
    double duration;
    std::string note;
  };
  const Case cases[] = {
      {"paragraphs win",
       R"({"metadata":{"duration":61.5},"results":{"channels":[{"alternatives":[{"transcript":"plain",
          "paragraphs":{"transcript":"  Hello   world.\n\n\n\nBye. "}}]}]}})",
       "Hello world.\n\nBye.", 61.5, ""},
      {"plain transcript, no duration",
       R"({"results":{"channels":[{"alternatives":[{"transcript":"Plain words","paragraphs":{"transcript":3}}]}]}})",
       "Plain words", 0, ""},
      {"integer duration",
       R"({"metadata":{"duration":12},"results":{"channels":[{"alternatives":[{"transcript":"x"}]}]}})", "x",
       12, ""},
      {"no speech",
       R"({"metadata":{"duration":3.25},"results":{"channels":[{"alternatives":[{"transcript":" \n "}]}]}})",
       "", 3.25, "Deepgram returned no speech for this file."},
      {"no alternatives", R"({"results":{"channels":[]}})", "", 0,
       "Deepgram returned no speech for this file."},
      {"not json", "<html>", "", 0, "Deepgram returned no speech for this file."},
  };
  for (const auto& c : cases) {
    // Clears the record, so count(OPENAI) sees only this case.
    server_.clear_requests();
    deepgram(c.body);
    openai(R"({"text":"from openai"})");
    // Both keys are set, so any request to OpenAI would show up in the count.
    const Transcript t = run(keys("dg", "oa"));
    EXPECT_EQ(t.text, c.text) << c.name;
    EXPECT_EQ(t.duration, c.duration) << c.name;
    EXPECT_EQ(t.note, c.note) << c.name;
    EXPECT_EQ(count(OPENAI), 0u) << c.name;  // a 200 from Deepgram is final
  }
}

// Each service's failures as its note says them: answers with an error status or without
// usable text, a refused connection and a file that is gone. OpenAI is asked only after
// Deepgram has failed, and its note replaces Deepgram's.
TEST_F(Transcribe, FailuresOfEachService) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string note;
  };
  // One service's failures: the keys that reach it, its scripted answers and the fixed wording of
  // its notes.
  struct Service {
    const char* name;
    bool is_deepgram;
    const char* url_variable;
    std::string stand_in;  // the variable's value as SetUp gives it
    Config keys;       // for its answers
    Config only_keys;  // the service's key alone: for the refused connection and the missing file
    std::vector<Case> cases;
    std::string refused;  // how the note of a refused connection begins
    std::string missing;  // the note of a file that is gone
  };
  // For Deepgram, err_msg wins over message, and an err_msg that is not a string leaves the detail
  // empty rather than falling back to message. For OpenAI, a 200 without a non-empty string text
  // is a failure that names the status. Bodies that are not JSON give an empty detail. The
  // missing-file notes differ: Deepgram says open, OpenAI says read.
  const Service services[] = {
      {"Deepgram",
       true,
       "BRAMBLECOVE_DEEPGRAM_URL",
       server_.base_url(),
       keys("dg", ""),
       keys("dg", ""),
       {
           {"err_msg", 401, R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials.","message":"other"})",
            "Deepgram answered HTTP 401: Invalid credentials."},
           {"message", 402, R"({"message":"Out of credit"})", "Deepgram answered HTTP 402: Out of credit"},
           {"err_msg not text", 500, R"({"err_msg":5,"message":"ignored"})", "Deepgram answered HTTP 500: "},
           {"not json", 503, "down", "Deepgram answered HTTP 503: "},
       },
       "Deepgram call failed: ",
       "Could not open the file: No such file or directory"},
      {"OpenAI",
       false,
       "BRAMBLECOVE_OPENAI_URL",
       server_.base_url() + "/",
       keys("dg", "oa"),
       keys("", "oa"),
       {
           {"error message", 400,
            R"({"error":{"message":"Invalid file format.","type":"invalid_request_error"}})",
            "OpenAI transcription answered HTTP 400: Invalid file format."},
           {"empty text", 200, R"({"text":"","duration":3})", "OpenAI transcription answered HTTP 200: "},
           {"text not a string", 200, R"({"text":["a"]})", "OpenAI transcription answered HTTP 200: "},
           {"not json", 502, "<html>", "OpenAI transcription answered HTTP 502: "},
       },
       "OpenAI call failed: ",
       "Could not read the file: No such file or directory"},
  };
  for (const Service& s : services) {
    // Deepgram fails with 401 first, so the OpenAI answers are reached through the fallback and
    // the notes checked are OpenAI's alone.
    if (!s.is_deepgram) deepgram(R"({"err_msg":"Invalid credentials."})", 401);
    for (const auto& c : s.cases) {
      if (s.is_deepgram)
        deepgram(c.body, c.status);
      else
        openai(c.body, c.status);
      // For OpenAI's cases, s.keys carries both keys, so Deepgram is always tried first.
      const Transcript t = run(s.keys);
      EXPECT_EQ(t.note, c.note) << s.name << ": " << c.name;
      EXPECT_EQ(t.text, "") << s.name << ": " << c.name;
      EXPECT_EQ(t.duration, 0) << s.name << ": " << c.name;
    }

    ::setenv(s.url_variable, ("http://127.0.0.1:" + std::to_string(dead_port())).c_str(), 1);
    // With only this service's key, the refused connection is reported by that service, with some
    // detail after the prefix.
    const Transcript refused = run(s.only_keys);
    EXPECT_TRUE(refused.note.starts_with(s.refused)) << s.name << ": " << refused.note;
    EXPECT_GT(refused.note.size(), s.refused.size()) << s.name;

    const Transcript missing = transcribe(dir_ / "gone.mp3", "gone.mp3", dir_, s.only_keys);
    EXPECT_EQ(missing.note, s.missing) << s.name;
    ::setenv(s.url_variable, s.stand_in.c_str(), 1);
  }
}

// For every redirect status, each service reports the status with an empty detail. /moved is never
// requested, and each endpoint is hit once per status, five times in all.
TEST_F(Transcribe, RedirectsAreNotFollowedWithTheKey) {
  // A redirect to another path of the same host would keep the Authorization header.
  server_.on("POST", "/moved",
             [](const RecordedRequest&) { return TestResponse::json(R"({"text":"stolen"})"); });
  for (const int status : {301, 302, 303, 307, 308}) {
    const auto moved = [status](const RecordedRequest&) { return TestResponse::redirect("/moved", status); };
    server_.on("POST", DEEPGRAM, moved);
    server_.on("POST", OPENAI, moved);
    const std::string code = std::to_string(status);
    EXPECT_EQ(run(keys("dg", "")).note, "Deepgram answered HTTP " + code + ": ");
    EXPECT_EQ(run(keys("", "oa")).note, "OpenAI transcription answered HTTP " + code + ": ");
  }
  EXPECT_EQ(count("/moved"), 0u);
  EXPECT_EQ(count(DEEPGRAM), 5u);
  EXPECT_EQ(count(OPENAI), 5u);
}

// Deepgram's 500 hands the file to OpenAI, whose text is collapsed and trimmed and whose duration
// is used. The key is trimmed and sent as Bearer. The multipart body holds model, response_format
// and the file, in that order, with the file's name and type.
TEST_F(Transcribe, OpenAiTakesOverAfterDeepgramFails) {
  deepgram(R"({"err_msg":"busy"})", 500);
  openai(R"({"text":"  Spoken   words. ","duration":42.5,"language":"en"})");
  const Transcript t = run(keys("dg", " oa-key "));
  EXPECT_EQ(t.text, "Spoken words.");
  EXPECT_EQ(t.duration, 42.5);
  EXPECT_EQ(t.note, "");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, DEEPGRAM);
  const RecordedRequest& r = seen[1];
  // The target equals the bare path, so the trailing slash SetUp puts on the OpenAI URL is not
  // doubled.
  EXPECT_EQ(r.target, OPENAI);
  EXPECT_EQ(r.header("authorization"), "Bearer oa-key");
  EXPECT_TRUE(r.header("content-type").starts_with("multipart/form-data; boundary="))
      << r.header("content-type");
  const auto parts = test::parse_multipart(r);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].data, "whisper-1");
  EXPECT_FALSE(parts[0].filename.has_value());
  EXPECT_EQ(parts[1].name, "response_format");
  EXPECT_EQ(parts[1].data, "verbose_json");
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename.value_or(""), "talk.mp3");
  EXPECT_EQ(parts[2].content_type, "audio/mpeg");
  EXPECT_TRUE(parts[2].data == bytes_);
}

// Bodies that break off after their status: Deepgram's 200 reads as an answer without
// speech (OpenAI is not asked), OpenAI's as an answer without text.
TEST_F(Transcribe, CutOffAnswersKeepTheirStatus) {
  server_.on("POST", DEEPGRAM, [](const RecordedRequest&) {
    return TestResponse::cut_off(R"({"results":{"channels":[{"alternatives":[{"transcript":"Half)");
  });
  // Scripted so that a request to OpenAI would succeed; it must not be asked at all.
  openai(R"({"text":"never asked"})");
  const Transcript dg = run(keys("dg", "oa"));
  EXPECT_EQ(dg.note, "Deepgram returned no speech for this file.");
  EXPECT_EQ(dg.text, "");
  EXPECT_EQ(count(OPENAI), 0u);

  // The second round cuts off both answers: Deepgram's with a 503, OpenAI's with a 200.
  server_.on("POST", DEEPGRAM, [](const RecordedRequest&) { return TestResponse::cut_off("{", 503); });
  server_.on("POST", OPENAI,
             [](const RecordedRequest&) { return TestResponse::cut_off(R"({"text":"Half)"); });
  const Transcript oa = run(keys("dg", "oa"));
  EXPECT_EQ(oa.note, "OpenAI transcription answered HTTP 200: ");
  EXPECT_EQ(oa.text, "");

  // Without an OpenAI key, Deepgram's note for the cut-off 503 stands.
  const Transcript dg_only = run(keys("dg", ""));
  EXPECT_EQ(dg_only.note, "Deepgram answered HTTP 503: ");
}

// A file of exactly OPENAI_MAX_BYTES is sent whole. One byte more is refused before any request,
// so the OpenAI count stays at 1, and the note gives the size to one decimal.
TEST_F(Transcribe, OpenAiSizeLimit) {
  openai(R"({"text":"ok"})");
  make_sized(file_, OPENAI_MAX_BYTES);
  const Transcript at_limit = run(keys("", "oa"));
  EXPECT_EQ(at_limit.text, "ok");
  ASSERT_EQ(count(OPENAI), 1u);
  const auto parts = test::parse_multipart(*server_.last_request());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].data.size(), OPENAI_MAX_BYTES);

  make_sized(file_, OPENAI_MAX_BYTES + 1);
  const Transcript over = run(keys("", "oa"));
  EXPECT_EQ(over.note,
            "OpenAI transcription takes files up to 25 MB; this one is 25.0 MB. Add a Deepgram key, or put "
            "ffmpeg on "
            "the PATH so the audio can be shrunk.");
  EXPECT_EQ(over.text, "");
  EXPECT_EQ(count(OPENAI), 1u);
}

// The shrink runs the real ffmpeg on a generated WAV just over the 60 MiB line.
class Shrink : public Transcribe {
 protected:
  // Generates the WAV once for the whole suite when ffmpeg is found. Any failure clears wav_,
  // which makes every test skip in SetUp.
  static void SetUpTestSuite() {
    if (!find_tool("ffmpeg")) return;
    wav_ = fs::temp_directory_path() / ("bc-shrink-" + std::to_string(::getpid()) + ".wav");
    ProcessSpec spec;
    // 41 s of 32-bit stereo at 192 HZ: about 63 MB.
    spec.argv = {"ffmpeg",     "-v",    "error", "-y",
                 "-f",         "lavfi", "-i",    "sine=frequency=440:sample_rate=192000:duration=41",
                 "-ac",        "2",     "-c:a",  "pcm_s32le",
                 wav_.string()};
    spec.timeout = std::chrono::seconds(60);
    auto r = run_process(spec);
    if (!r || !r->success()) wav_.clear();
  }
  static void TearDownTestSuite() {
    if (!wav_.empty()) fs::remove(wav_);
  }
  // Each test gets its own copy, since the tests resize it, and Deepgram always answers "words".
  void SetUp() override {
    Transcribe::SetUp();
    if (wav_.empty()) GTEST_SKIP() << "ffmpeg is not available";
    file_ = dir_ / "long.wav";
    fs::copy_file(wav_, file_);
    deepgram(R"({"results":{"channels":[{"alternatives":[{"transcript":"words"}]}]}})");
  }
  Transcript run(const Config& config, const TranscribeLimits& limits = {}) {
    return transcribe(file_, "long.wav", dir_, config, limits);
  }
  // Where the shrink output is expected: beside the file, in dir_.
  fs::path m4a() const { return dir_ / "audio.m4a"; }

  static inline fs::path wav_;
};

// Truncating the generated WAV to one byte over the line triggers the shrink. The upload is
// audio.m4a, sent as audio/mp4 with its exact length, and ffprobe finds one audio stream with one
// channel.
TEST_F(Shrink, FileJustOverTheLineIsSentAsMonoAudio) {
  fs::resize_file(file_, SHRINK_ABOVE_BYTES + 1);
  const Transcript t = run(keys("dg", ""));
  EXPECT_EQ(t.text, "words");
  ASSERT_TRUE(fs::is_regular_file(m4a()));
  const auto shrunk = read_file(m4a());
  ASSERT_TRUE(shrunk.has_value());
  // Over 1000 bytes, the size at or below which the shrink output is not used.
  EXPECT_GT(shrunk->size(), 1000u);

  const RecordedRequest r = *server_.last_request();
  EXPECT_EQ(r.header("content-type"), "audio/mp4");
  EXPECT_EQ(r.header("content-length"), std::to_string(shrunk->size()));
  EXPECT_TRUE(r.body == *shrunk);

  ProcessSpec probe;
  probe.argv = {"ffprobe", "-v",      "error",       "-show_entries", "stream=codec_type,channels",
                "-of",     "csv=p=0", m4a().string()};
  probe.capture_stdout = true;
  auto p = run_process(probe);
  ASSERT_TRUE(p && p->success());
  EXPECT_EQ(p->out, "audio,1\n");
}

// At exactly SHRINK_ABOVE_BYTES, no m4a is made and the WAV goes unchanged.
TEST_F(Shrink, FileOnTheLineIsSentAsItIs) {
  fs::resize_file(file_, SHRINK_ABOVE_BYTES);
  const Transcript t = run(keys("dg", ""));
  EXPECT_EQ(t.text, "words");
  EXPECT_FALSE(fs::exists(m4a()));
  const RecordedRequest r = *server_.last_request();
  EXPECT_EQ(r.header("content-type"), "audio/wav");
  EXPECT_EQ(r.header("content-length"), std::to_string(SHRINK_ABOVE_BYTES));
  EXPECT_EQ(r.body.size(), SHRINK_ABOVE_BYTES);
}

// The shrink runs even with no key set, so audio.m4a is left behind although no request follows.
TEST_F(Shrink, RunsBeforeAnyKeyIsLookedAt) {
  fs::resize_file(file_, SHRINK_ABOVE_BYTES + 1);
  const Transcript t = run(keys("", ""));
  EXPECT_EQ(t.note, NO_KEY);
  EXPECT_TRUE(fs::is_regular_file(m4a()));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Shrink, SmallOutputIsNotUsed) {
  // ffmpeg cannot read a file of zeros, so the audio.m4a already there is what it leaves.
  for (const auto& [m4a_size, want_type] :
       {std::pair<std::uint64_t, const char*>{1000, "audio/wav"}, {1001, "audio/mp4"}}) {
    // Each pass rewrites the source as zeros, so the m4a made beforehand is what the code finds.
    // At 1000 bytes it is too small and the WAV is sent; at 1001 bytes it is used.
    make_sized(file_, SHRINK_ABOVE_BYTES + 1);
    make_sized(m4a(), m4a_size);
    run(keys("dg", ""));
    const RecordedRequest r = *server_.last_request();
    EXPECT_EQ(r.header("content-type"), want_type) << m4a_size;
    EXPECT_EQ(r.body.size(), m4a_size == 1000 ? SHRINK_ABOVE_BYTES + 1 : 1001) << m4a_size;
  }

  // A link named audio.m4a is not a file of its own.
  fs::remove(m4a());
  make_sized(dir_ / "real.m4a", 5000);
  // The link points at a 5000-byte file, large enough by size, yet the WAV is still sent.
  fs::create_symlink(dir_ / "real.m4a", m4a());
  run(keys("dg", ""));
  EXPECT_EQ(server_.last_request()->header("content-type"), "audio/wav");
}

// With a 1 ms deadline, the run is cut short. The audio.m4a found afterwards is deleted, and the
// original WAV is sent and still transcribed.
TEST_F(Shrink, RunPastTheDeadlineIsNotUploaded) {
  fs::resize_file(file_, SHRINK_ABOVE_BYTES + 1);
  make_sized(m4a(), 5000);  // whatever the cut-short run left must not be sent
  TranscribeLimits limits;
  limits.shrink_deadline = std::chrono::milliseconds(1);
  const Transcript t = run(keys("dg", ""), limits);
  EXPECT_EQ(t.text, "words");
  EXPECT_FALSE(fs::exists(m4a()));
  EXPECT_EQ(server_.last_request()->header("content-type"), "audio/wav");
}

}  // namespace
}  // namespace bc
