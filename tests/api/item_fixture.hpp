/*
 * Builds the bytes the program receives and sets up the program the tests talk to. model_answer
 * wraps a JSON record as the text of a Messages API reply. multipart_body and multipart_request
 * frame Part values into a complete POST, and make_samples writes each sample through make_zip or
 * ffmpeg into a directory and reads it back. In StubbedProgram, SetUp calls start_program, which
 * writes the AI, transcription and push settings and points the service URLs in the environment at
 * the one TestServer. model_answers and stub.on then decide what the program hears back, and seen
 * filters what it sent. A test that needs other settings calls start_program again, and the
 * earlier Program is destroyed first.
 */
#pragma once
// Shared pieces of the API tests that make items: the running program pointed at one
// loopback stand-in for the AI, transcription and push services, multipart requests as a
// browser sends them, and sample files of every kind made on the spot.

#include <zip.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/program_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "text/json.hpp"
#include "support/test_server.hpp"
#include "support/pdf_bytes.hpp"

namespace bc::test {

// A Messages API answer whose record has `title` and a summary; 100 tokens in, 20 out.
inline std::string model_answer(const std::string& title, const std::string& summary = "A short summary.") {
  // The record is serialized with dump() and sent as the text of the single content block, so the
  // program has to parse JSON out of the reply's text rather than receive an object.
  Json record = {{"title", title}, {"summary", summary}, {"category", "Testing"}};
  Json body = {{"content", Json::array({Json{{"type", "text"}, {"text", record.dump()}}})},
               {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}},
               {"stop_reason", "end_turn"}};
  return body.dump();
}

// One form-data part. A filename of nullopt leaves the filename attribute out entirely, and an
// empty content_type leaves out the Content-Type line, which is how plain fields are sent.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

// Each part is "--boundary", CRLF, its headers, a blank line, then the data and a CRLF, and
// "--boundary--" closes the body. Names and filenames go inside quotes as given, unescaped.
// Example with boundary B and one field a=1: "--B\r\nContent-Disposition: form-data;
// name=\"a\"\r\n\r\n1\r\n--B--\r\n".
inline std::string multipart_body(const std::string& boundary, const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

inline std::string multipart_request(std::uint16_t port, std::string_view target,
                                     const std::vector<Part>& parts) {
  // The boundary is fixed, so part data must never contain a line made of "--" followed by it, or
  // the body would split there.
  const std::string boundary = "----BcTestBoundary4f8a1c";
  std::string body = multipart_body(boundary, parts);
  // Content-Length is the size of the finished body, so the server reads exactly the parts and the
  // closing boundary line.
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Posts to the upload action unless another target is given.
inline HttpReply post_multipart(std::uint16_t port, const std::vector<Part>& parts,
                                std::string_view target = "/api.php?action=upload") {
  return http_raw(port, multipart_request(port, target, parts));
}

inline HttpReply post_form(std::uint16_t port,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  // The action itself must be one of the fields; the target is always plain /api.php.
  return http_post(port, "/api.php", form_body(fields));
}

// "-v error" keeps ffmpeg quiet except for errors, and "-y" overwrites an existing output. The
// caller's arguments follow and must end with the output path. The run is capped at 120 s, and the
// call is false when run_process gives no result or one that is not a success.
inline bool run_ffmpeg(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(120);
  auto r = run_process(spec);
  return r && r->success();
}

// A ZIP archive of the entries (name, text), made with libzip.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                            const fs::path& scratch) {
  int err = 0;
  // ZIP_TRUNCATE makes a reused scratch path start empty instead of adding to an older archive.
  zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // An archive that cannot be opened yields "", the same as an unreadable result.
  if (!za) return "";
  for (const auto& [name, data] : entries) {
    // With freep 0 libzip does not take ownership of the buffer and reads it when the archive is
    // written, so the entries must stay alive until zip_close; the const reference parameter
    // outlives that call.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  // The archive is written to the scratch path only here, which is why the file is read after this
  // call.
  zip_close(za);
  auto bytes = read_file(scratch);
  std::error_code ec;
  // Removing the scratch file lets make_samples pass the same path for every archive it makes.
  fs::remove(scratch, ec);
  return bytes.value_or("");
}

// One sample upload: its name as sent, the part's content type and its bytes.
struct Sample {
  std::string name;
  std::string content_type;
  std::string data;
  std::string kind;  // the item type it must become
};

// Every file kind the capture page names, made in `dir`. Media files: audio of 2.5 s,
// video of 5 s.
inline std::vector<Sample> make_samples(const fs::path& dir) {
  std::vector<Sample> out;
  // Appends one Sample; the last argument is the item type the upload must become.
  auto add = [&](std::string name, std::string type, std::string data, std::string kind) {
    out.push_back(Sample{std::move(name), std::move(type), std::move(data), std::move(kind)});
  };
  // The output path goes last, where ffmpeg expects it, and the format follows its extension.
  // EXPECT_TRUE does not stop the test, so a failed run leaves an empty sample and the remaining
  // samples are still made.
  auto made = [&](const std::string& name, std::vector<std::string> args) {
    args.push_back((dir / name).string());
    EXPECT_TRUE(run_ffmpeg(args)) << name;
    return read_file(dir / name).value_or("");
  };
  add("paper.pdf", "application/pdf", make_pdf({"Quarterly figures for the council"}), "document");
  // Each office sample is a ZIP holding only the parts named, with the readable words in
  // word/document.xml, the first slide, or the shared strings that the sheet's one cell points to
  // with index 0.
  add("letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      make_zip({{"[Content_Types].xml", "<Types/>"},
                {"word/document.xml",
                 "<w:document><w:body><w:p><w:r><w:t>Word letter text</w:t></w:r></w:p>"
                 "</w:body></w:document>"}},
               dir / "z.zip"),
      "document");
  add("notes.txt", "text/plain", "Plain notes text", "document");
  add("readme.md", "text/markdown", "# Title\n\nMarkdown body text", "document");
  add("table.csv", "text/csv", "name,value\nalpha,1\n", "document");
  add("page.html", "text/html",
      "<html><head><title>Saved</title></head><body><article><p>Saved page paragraph "
      "text.</p></article></body></html>",
      "document");
  add("deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
      make_zip({{"ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>Slide words</a:t></a:r></a:p></p:sld>"}},
               dir / "z.zip"),
      "document");
  add("book.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      make_zip({{"xl/sharedStrings.xml", "<sst><si><t>Sheet words</t></si></sst>"},
                {"xl/worksheets/sheet1.xml",
                 "<worksheet><sheetData><row><c t=\"s\"><v>0</v></c></row></sheetData>"
                 "</worksheet>"}},
               dir / "z.zip"),
      "document");
  // One frame of the testsrc pattern at 320x240 serves all four image formats; only the extension
  // changes the encoding.
  const std::vector<std::string> picture = {"-f",        "lavfi", "-i", "testsrc=size=320x240:rate=1",
                                            "-frames:v", "1"};
  add("photo.jpg", "image/jpeg", made("photo.jpg", picture), "image");
  add("shot.png", "image/png", made("shot.png", picture), "image");
  add("anim.gif", "image/gif", made("anim.gif", picture), "image");
  add("pic.webp", "image/webp", made("pic.webp", picture), "image");
  // A 440 Hz sine lasting 2.5 s, encoded per extension as MP3, WAV or M4A.
  const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2.5"};
  add("tone.mp3", "audio/mpeg", made("tone.mp3", tone), "audio");
  add("tone.wav", "audio/wav", made("tone.wav", tone), "audio");
  add("tone.m4a", "audio/mp4", made("tone.m4a", tone), "audio");
  // 5 s at 10 frames per second is 50 frames; yuv420p keeps the pixel format one that common
  // players and decoders accept.
  const std::vector<std::string> clip = {
      "-f", "lavfi", "-i", "testsrc=duration=5:size=320x240:rate=10", "-pix_fmt", "yuv420p"};
  add("clip.mp4", "video/mp4", made("clip.mp4", clip), "video");
  add("clip.mov", "video/quicktime", made("clip.mov", clip), "video");
  // The WebM clip adds the libvpx codec at 200 kbit/s to the same source.
  std::vector<std::string> webm = clip;
  webm.insert(webm.end(), {"-c:v", "libvpx", "-b:v", "200k"});
  add("clip.webm", "video/webm", made("clip.webm", webm), "video");
  return out;
}

// The program with AI, transcription and push settings pointing at one stand-in server.
class StubbedProgram : public ::testing::Test {
 protected:
  void SetUp() override { start_program(); }

  // The push address and token carry spaces on both sides, so every test also checks that the
  // program trims these settings.
  void start_program(Json extra = Json::object()) {
    Json config = {{"anthropic_key", "sk-test"},
                   {"anthropic_model", "claude-test-1"},
                   {"deepgram_key", "dg-test"},
                   {"web_push_url", "  " + stub.url("/wf/api.php") + "  "},
                   {"web_push_token", " tok-123 "}};
    // Members of `extra` replace the defaults of the same name, so one test can blank a single
    // setting.
    for (auto& [k, v] : extra.items()) config[k] = v;
    ProgramOptions options;
    options.config = config;
    options.env = {"BRAMBLECOVE_ANTHROPIC_URL=" + stub.base_url(),
                   "BRAMBLECOVE_DEEPGRAM_URL=" + stub.base_url(), "BRAMBLECOVE_OPENAI_URL=" + stub.base_url(),
                   "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"};
    options.env.insert(options.env.end(), program_env.begin(), program_env.end());
    options.wrapper = program_wrapper;
    // Kept so that a later start_again can be given the same environment.
    started_env = options.env;
    // Destroying the old Program kills it and removes its folder, storage included, before the new
    // one starts; items added earlier are gone.
    p.reset();
    p = Program::start(options);
    // ASSERT_TRUE in a void helper returns only from start_program, so the calling test goes on
    // with p null after a failed start.
    ASSERT_TRUE(p);
  }

  void model_answers(std::string body, int status = 200) {
    // body and status are captured by value because the handler runs after this call has returned.
    stub.on("POST", "/v1/messages",
            [body, status](const RecordedRequest&) { return TestResponse::json(body, status); });
  }

  // Requests the stand-in received on `path`.
  std::vector<RecordedRequest> seen(std::string_view path) const {
    // Only the path is compared; the query string is held apart in each RecordedRequest, so a
    // request to "/wf/api.php?action=import" counts for "/wf/api.php".
    std::vector<RecordedRequest> out;
    for (auto& r : stub.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  // A null Json when meta.json is missing or does not parse.
  Json meta_on_disk(const std::string& id) const {
    auto text = read_file(p->storage / "items" / id / "meta.json");
    return text ? parse_json(*text).value_or(Json()) : Json();
  }

  TestServer stub;
  std::vector<std::string> program_env;  // more NAME=value entries for the started program
  std::vector<std::string> program_wrapper;  // the command it is started under (ProgramOptions)
  std::vector<std::string> started_env;  // the environment the program was last started with
  std::unique_ptr<Program> p;
};

}  // namespace bc::test
