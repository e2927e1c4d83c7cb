// The upload and text actions of /api.php against the real program, with the AI and
// transcription services stood in for on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/item_fixture.hpp"
#include "support/process_memory.hpp"
#include "text/unicode.hpp"

namespace bc::test {
namespace {

class Upload : public StubbedProgram {
 protected:
  static void SetUpTestSuite() {
    samples_dir_ = new fs::path(make_temp_dir("bc-samples-"));
    samples_ = new std::vector<Sample>(make_samples(*samples_dir_));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*samples_dir_, ec);
    delete samples_dir_;
    delete samples_;
  }
  void SetUp() override {
    StubbedProgram::SetUp();
    model_answers(model_answer("Model title"));
    // A transcript without a duration: the duration must come from ffprobe.
    stub.on("POST", "/v1/listen", [](const RecordedRequest&) {
      return TestResponse::json(
          R"({"results":{"channels":[{"alternatives":[{"transcript":"Spoken words."}]}]}})");
    });
  }

  std::set<std::string> incoming() const {
    std::set<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(p->storage / ".incoming", ec))
      names.insert(e.path().filename().string());
    return names;
  }

  static fs::path* samples_dir_;
  static std::vector<Sample>* samples_;
};
fs::path* Upload::samples_dir_ = nullptr;
std::vector<Sample>* Upload::samples_ = nullptr;

// Sends every sample in one upload, once with the AI step and once without, and checks each item
// in the reply against what is on disk and, with AI, against what the model was sent.
TEST_F(Upload, EveryFileKindWithAndWithoutTheAiStep) {
  for (bool ai : {true, false}) {
    SCOPED_TRACE(ai ? "ai on" : "ai off");
    // Recorded stub requests are cleared per round, so the seen() counts below cover this round
    // only.
    stub.clear_requests();
    // Tags are expected back lower-cased with the repeat dropped: "Work, work, x" gives ["work",
    // "x"].
    std::vector<Part> parts = {{"ai", std::nullopt, "", ai ? "1" : "0"},
                               {"tags", std::nullopt, "", "Work, work, x"}};
    for (const auto& s : *samples_) parts.push_back({"file", s.name, s.content_type, s.data});
    auto r = post_multipart(p->port, parts);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    Json j = r.json();
    ASSERT_EQ(j["items"].size(), samples_->size());
    EXPECT_EQ(j["errors"], Json::array());
    // The single "item" of the reply is the first of "items".
    EXPECT_EQ(dump_compact(j["item"]), dump_compact(j["items"][0]));
    // One model call per file with AI, none without; the expected input total is 100 tokens per
    // call.
    EXPECT_EQ(j["usage"]["calls"], ai ? samples_->size() : 0u);
    EXPECT_EQ(j["usage"]["in"], ai ? 100 * samples_->size() : 0u);
    EXPECT_EQ(seen("/v1/messages").size(), ai ? samples_->size() : 0u);

    for (std::size_t i = 0; i < samples_->size(); ++i) {
      const Sample& s = (*samples_)[i];
      const Json& m = j["items"][i];
      SCOPED_TRACE(s.name);
      EXPECT_EQ(m["type"], s.kind);
      EXPECT_EQ(m["source"], s.name);
      EXPECT_EQ(m["original_name"], s.name);
      EXPECT_EQ(m["size"], s.data.size());
      EXPECT_EQ(m["tags"], Json::array({"work", "x"}));
      // A file whose AI step succeeded is "done"; one stored without it stays "stored".
      EXPECT_EQ(m["status"], ai ? "done" : "stored");
      EXPECT_EQ(m["error"], "");
      const std::string id = json_str(m, "id");
      const fs::path dir = p->storage / "items" / id;
      // The stored name is "original" plus the sent name's extension.
      EXPECT_EQ(m["files"]["original"], "original" + fs::path(s.name).extension().string());
      EXPECT_EQ(read_file(dir / json_str(m["files"], "original")).value_or(""), s.data);
      // The meta written to disk must equal the item in the reply exactly.
      EXPECT_EQ(dump_compact(meta_on_disk(id)), dump_compact(m));
      if (s.kind == "image") {
        EXPECT_EQ(m["files"]["thumb"], "thumb.jpg");
        EXPECT_TRUE(fs::is_regular_file(dir / "thumb.jpg"));
      } else {
        EXPECT_EQ(m["files"]["text"], "content.txt");
        EXPECT_GT(m["text_chars"].get<std::uint64_t>(), 0u);
      }
      if (s.kind == "audio") {
        // The transcription stub gives no duration, so this value can only come from the program's
        // own probe of the file.
        EXPECT_EQ(m["duration"], "0:02");
      }
      if (s.kind == "video") {
        EXPECT_EQ(m["duration"], "0:05");
        EXPECT_EQ(m["files"]["frame"], "frame.jpg");
        EXPECT_EQ(m["files"]["thumb"], "thumb.jpg");
        EXPECT_TRUE(fs::is_regular_file(dir / "frame.jpg"));
      }
      if (s.name == "paper.pdf") {
        EXPECT_EQ(m["pages"], 1u);
      }
      if (ai) {
        EXPECT_EQ(m["summary"], "A short summary.");
      }
    }
    // Each model request is matched to its sample by the "Source: <name>" text in its body, and
    // classified by its first content block.
    if (ai) {
      // What each file was sent to the model as: the PDF itself, pictures with their
      // type, everything else as text.
      std::map<std::string, std::string> sent_as;
      for (const auto& req : seen("/v1/messages")) {
        Json block = Json::parse(req.body)["messages"][0]["content"][0];
        std::string what = json_str(block, "type");
        // Image blocks also carry their media type, so each picture format is checked separately.
        if (what == "image") what += " " + json_str(block["source"], "media_type");
        std::string all = req.body;
        for (const auto& s : *samples_)
          if (all.find("Source: " + s.name) != std::string::npos) sent_as[s.name] = what;
      }
      EXPECT_EQ(sent_as["paper.pdf"], "document");
      EXPECT_EQ(sent_as["photo.jpg"], "image image/jpeg");
      EXPECT_EQ(sent_as["shot.png"], "image image/png");
      EXPECT_EQ(sent_as["anim.gif"], "image image/gif");
      EXPECT_EQ(sent_as["pic.webp"], "image image/webp");
      EXPECT_EQ(sent_as["letter.docx"], "text");
      EXPECT_EQ(sent_as["clip.webm"], "text");
    }
  }
  // After both rounds, no upload is left behind in the incoming folder.
  EXPECT_TRUE(incoming().empty());
}

// Stored name, title and shown name for several sent names. The data is a PDF each time, so the
// stored extension follows the name and not the content: "README" becomes original.bin.
TEST_F(Upload, NamesTitlesAndStoredNames) {
  const struct {
    const char* sent_name;
    const char* title_field;
    const char* stored;
    const char* title;
    const char* safe;
  } cases[] = {
      {"Report.PDF", "", "original.pdf", "Report", "Report.PDF"},
      {"Report.PDF", "  Budget ", "original.pdf", "Budget", "Report.PDF"},
      {"README", "", "original.bin", "README", "README"},
      {"my/../odd:name.txt", "", "original.txt", "my_.._odd_name", "my_.._odd_name.txt"},
  };
  // Titles are trimmed ("  Budget " gives "Budget") or taken from the stem. '/' and ':' become
  // '_': "my/../odd:name.txt" gives "my_.._odd_name.txt".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_name);
    auto r = post_multipart(p->port, {{"ai", std::nullopt, "", "0"},
                                      {"title", std::nullopt, "", c.title_field},
                                      {"notes", std::nullopt, "", "  a note \n"},
                                      {"file", c.sent_name, "", make_pdf({"Report text"})}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json m = r.json()["item"];
    EXPECT_EQ(m["files"]["original"], c.stored);
    EXPECT_EQ(m["title"], c.title);
    EXPECT_EQ(m["source"], c.safe);
    EXPECT_EQ(m["original_name"], c.safe);
    // Notes are trimmed at both ends, newline included.
    EXPECT_EQ(m["notes"], "a note");
    EXPECT_TRUE(fs::is_regular_file(p->storage / "items" / json_str(m, "id") / c.stored));
  }
}

// A name longer than a safe name holds loses the end of its stem, not its extension: the
// file is stored, kinded, read and downloaded by its real type.
TEST_F(Upload, LongNamesKeepTheirExtension) {
  // Reuses the JPEG sample so the long-named image is real image data.
  std::string photo;
  for (const auto& s : *samples_)
    if (s.name == "photo.jpg") photo = s.data;
  ASSERT_FALSE(photo.empty());
  // A 126-character stem plus an extension is longer than the 120 characters a safe name holds.
  const std::string stem(126, 'n');
  const struct {
    std::string ext, data, kind;
  } cases[] = {
      {"txt", "Notes kept under a very long name.", "document"},
      {"jpg", photo, "image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const std::string sent = stem + "." + c.ext;
    auto r = post_multipart(p->port, {{"ai", std::nullopt, "", "0"}, {"file", sent, "", c.data}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json m = r.json()["item"];
    // Only the stem is cut. For "txt": 120 - 1 - 3 = 116 n's, then ".txt", 120 characters in all.
    const std::string safe = stem.substr(0, 120 - 1 - c.ext.size()) + "." + c.ext;
    EXPECT_EQ(m["original_name"], safe);
    // The title is the cut name without its extension.
    EXPECT_EQ(m["title"], safe.substr(0, safe.rfind('.')));
    EXPECT_EQ(m["files"]["original"], "original." + c.ext);
    EXPECT_EQ(m["type"], c.kind);
    EXPECT_EQ(m["error"], "");
    const std::string id = json_str(m, "id");
    if (c.ext == "txt") {
      EXPECT_EQ(m["files"]["text"], "content.txt");
      EXPECT_EQ(read_file(p->storage / "items" / id / "content.txt").value_or(""), c.data);
    }
    // The download with dl=1 names the file by its safe name in Content-Disposition.
    auto dl = http_get(p->port, "/file.php?id=" + id + "&f=original." + c.ext + "&dl=1");
    ASSERT_EQ(dl.status, 200);
    EXPECT_EQ(dl.header("Content-Disposition"), "attachment; filename=\"" + safe + "\"");
    EXPECT_EQ(dl.body, c.data);
  }
}

// Checks the text stored from HTML: a leading UTF-8 byte order mark is dropped and control
// characters are kept.
TEST_F(Upload, HtmlFilesLoseTheirByteOrderMarkAndKeepTheirControlCharacters) {
  // Only the body's text is expected in content.txt; the head's title is not.
  const std::string page = "<!doctype html><html><head><title>Head title</title></head><body><p>";
  const struct {
    const char* name;
    std::string data;
    std::string text;
  } cases[] = {
      {"marked.html", "\xEF\xBB\xBF" + page + "Body \x01text</p>", "Body \x01text"},
      // Not UTF-8, so read byte per character: 0x80-0x9F are the C1 controls.
      {"latin.htm", page + "Caf\xE9 \x85\x9F</p>", "Caf\xC3\xA9 \xC2\x85\xC2\x9F"},
      {"saved page.pdf", "\xEF\xBB\xBF" + page + "Saved \xC2\x80text</p>", "Saved \xC2\x80text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third case is HTML under a .pdf name, and its expected text is the body's text as read
    // from the HTML.
    auto r = post_multipart(p->port, {{"ai", std::nullopt, "", "0"}, {"file", c.name, "", c.data}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json m = r.json()["item"];
    EXPECT_EQ(read_file(p->storage / "items" / json_str(m, "id") / "content.txt").value_or(""), c.text);
  }
}

// A mix of refused, empty and accepted file fields in one request, then requests that must fail
// with 400.
TEST_F(Upload, RefusedTypesAndRequestsWithoutFiles) {
  // One refused, one accepted: a success that names the refused one. A file field left
  // empty (no file name, no data) is no file at all.
  auto r = post_multipart(p->port, {{"ai", std::nullopt, "", "0"},
                                    {"file", "setup.EXE", "application/octet-stream", "MZ"},
                                    {"file", "", "application/octet-stream", ""},
                                    {"file", "ok.txt", "text/plain", "fine"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["item"]["source"], "ok.txt");
  // A refused file does not fail the request while another is accepted; it is reported in "errors"
  // as "<name>: <reason>".
  EXPECT_EQ(j["errors"], Json::array({"setup.EXE: That file type is not accepted."}));
  EXPECT_TRUE(incoming().empty());

  // Each failure is the whole request's answer. When every file is refused, the reasons are joined
  // with a space.
  const struct {
    std::string request;
    std::string error;
  } failures[] = {
      {multipart_request(p->port, "/api.php?action=upload",
                         {{"file", "a.bat", "", "x"}, {"file", "b.Ps1", "", "y"}}),
       "a.bat: That file type is not accepted. b.Ps1: That file type is not accepted."},
      {multipart_request(p->port, "/api.php?action=upload", {{"document", "a.txt", "", "x"}}),
       "No file arrived."},
      {multipart_request(p->port, "/api.php?action=upload",
                         {{"title", std::nullopt, "", "t"}, {"file", "", "application/octet-stream", ""}}),
       "No file arrived."},
      {multipart_request(p->port, "/api.php?action=upload", {{"file", "", "", "data without a name"}}),
       "No file arrived."},
      {request_text("POST", "/api.php", p->port, "action=upload&file=a.txt",
                    {{"Content-Type", "application/x-www-form-urlencoded"}}),
       "No file arrived."},
  };
  for (const auto& f : failures) {
    auto fr = http_raw(p->port, f.request);
    EXPECT_EQ(fr.status, 400);
    EXPECT_EQ(fr.json()["error"], f.error);
  }
  EXPECT_TRUE(incoming().empty());
  // Only the one accepted file became an item.
  std::size_t items = 0;
  // Across every request of this test, only ok.txt became an item folder.
  for (auto& e : fs::directory_iterator(p->storage / "items")) items += e.is_directory();
  EXPECT_EQ(items, 1u);
}

// A model answer of HTTP 500 still leaves a stored item, and the error names the status.
TEST_F(Upload, FailedAiStepStillStoresTheFile) {
  model_answers(R"({"type":"error"})", 500);
  auto r = post_multipart(p->port, {{"file", "a.txt", "text/plain", "Some text"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json m = r.json()["item"];
  EXPECT_EQ(m["status"], "stored");
  EXPECT_NE(json_str(m, "error").find("HTTP 500"), std::string::npos) << m["error"];
  // A failed call is not counted in the usage.
  EXPECT_EQ(r.json()["usage"]["calls"], 0u);
}

TEST_F(Upload, UsageOfSeveralFilesAddsUpAndKeepsTheLastModel) {
  // The handler may run on the stub's own thread, so the counter is atomic.
  std::atomic<int> n{0};
  stub.on("POST", "/v1/messages", [&n](const RecordedRequest&) {
    Json body = Json::parse(model_answer("t"));
    // The first answer reports 10 input tokens and the second 11, so the total is 21 and the
    // output total is 1 + 1 = 2.
    body["usage"] = {{"input_tokens", 10 + n}, {"output_tokens", 1}};
    ++n;
    return TestResponse::json(body.dump());
  });
  auto r = post_multipart(p->port, {{"file", "a.txt", "", "one"}, {"file", "b.txt", "", "two"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json u = r.json()["usage"];
  EXPECT_EQ(u["calls"], 2u);
  EXPECT_EQ(u["in"], 21u);
  EXPECT_EQ(u["out"], 2u);
  EXPECT_EQ(u["model"], "claude-test-1");
  // Each item's own usage counts only its own call.
  EXPECT_EQ(r.json()["items"][1]["ai"]["calls"], 1u);
}

TEST_F(Upload, PastedText) {
  // 6 + 94 = 100 bytes. The expected title is "Hello " plus 74 w's, 80 characters: the newline
  // becomes a space and the rest is cut.
  const std::string hundred = "Hello\n" + std::string(94, 'w');
  // Long runs of white space: the title needs far more of the text than its 80 characters.
  std::string em_runs;
  // Each round is 1 + 30 + 1 + 30 = 62 bytes and 22 characters (an em space is 3 bytes). 100
  // rounds plus "end" give 6203 bytes and 2203 characters.
  for (int i = 0; i < 100; ++i) {
    em_runs += "w";
    for (int k = 0; k < 10; ++k) em_runs += "\u2003";
    em_runs += "\n";
    for (int k = 0; k < 10; ++k) em_runs += "\u2003";
  }
  em_runs += "end";
  std::string w_spaced;
  // 40 "w " pairs make 80 characters, including the trailing space. Every white-space run
  // collapses to one space, so the title needs about 40 rounds, roughly 2480 bytes of the text.
  for (int i = 0; i < 40; ++i) w_spaced += "w ";
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string title;
    std::string status;
    std::uint64_t size;
    std::uint64_t chars;
    std::uint64_t calls;
  } cases[] = {
      {{{"text", hundred}}, "Hello " + std::string(74, 'w'), "done", 100, 100, 1},
      {{{"text", hundred}, {"title", " Given "}, {"ai", "0"}}, "Given", "stored", 100, 100, 0},
      {{{"text", "\u20ac\u20ac\u20ac"}, {"ai", "no"}}, "\u20ac\u20ac\u20ac", "stored", 9, 3, 0},
      {{{"text", em_runs}, {"ai", "0"}}, w_spaced, "stored", 6203, 2203, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto fields = c.fields;
    fields.emplace_back("action", "text");
    // Commas and newlines both separate tags; they are lower-cased and the repeated "a" is
    // dropped, keeping first-seen order.
    fields.emplace_back("tags", "A,b\na");
    fields.emplace_back("notes", " n ");
    auto r = post_form(p->port, fields);
    ASSERT_EQ(r.status, 200) << r.body;
    Json m = r.json()["item"];
    EXPECT_EQ(m["type"], "text");
    EXPECT_EQ(m["source"], "pasted text");
    EXPECT_EQ(m["title"], c.title);
    EXPECT_EQ(m["status"], c.status);
    EXPECT_EQ(m["size"], c.size);
    EXPECT_EQ(m["text_chars"], c.chars);
    EXPECT_EQ(m["tags"], Json::array({"a", "b"}));
    EXPECT_EQ(m["notes"], "n");
    // Pasted text has only the text file; no original is stored.
    EXPECT_EQ(m["files"], Json({{"text", "content.txt"}}));
    EXPECT_EQ(r.json()["usage"]["calls"], c.calls);
    EXPECT_EQ(m["ai"]["calls"], c.calls);
    const std::string id = json_str(m, "id");
    EXPECT_EQ(read_file(p->storage / "items" / id / "content.txt").value_or("").size(), c.size);
    EXPECT_EQ(dump_compact(meta_on_disk(id)), dump_compact(m));
  }

  // Text that is only white space is refused with 400.
  auto r = post_form(p->port, {{"action", "text"}, {"text", " \n\t\n  "}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "There is no text to store.");

  // A model answer that is not JSON leaves the item stored with a non-empty error.
  model_answers("not json at all", 200);
  r = post_form(p->port, {{"action", "text"}, {"text", "Words"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["item"]["status"], "stored");
  EXPECT_FALSE(json_str(r.json()["item"], "error").empty());
}

// The head of a multipart upload whose body is announced as `length` bytes, and the
// opening of one file part.
std::string upload_head(std::uint16_t port, std::uint64_t length) {
  // The boundary is "cut". Callers pass a Content-Length; BrokenBodyLeavesNoPart announces more
  // bytes than it sends, and StalledUploadsHoldLittleMemory announces 4 GiB.
  return "POST /api.php?action=stats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=cut\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}
// Opens a part but never closes it, so the caller's bytes that follow are that file's data.
std::string file_part_head(const std::string& filename) {
  return "--cut\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n\r\n";
}
// Deterministic filler of n bytes, from the index and the seed, so a stored copy can be compared
// byte for byte.
std::string patterned(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) >> 3);
  return s;
}

// The files of a large body, read through many large buffers, arrive byte for byte and
// each in its own file, with the text between them.
TEST_F(Upload, LargeFilesArriveWhole) {
  auto before = incoming();
  // Sizes just past whole MiB counts, so neither file ends on a power-of-two boundary.
  const std::string first = patterned((std::size_t{13} << 20) + 5, 3);
  const std::string second = patterned((std::size_t{9} << 20) + 1, 4);
  auto r = post_multipart(p->port,
                          {{"file", std::string("first.bin"), "application/octet-stream", first},
                           {"note", std::nullopt, "", "between"},
                           {"file", std::string("second.bin"), "", second}},
                          "/api.php?action=stats");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> contents;
  for (const auto& n : incoming())
    if (!before.count(n)) contents.push_back(read_file(p->storage / ".incoming" / n).value_or(""));
  ASSERT_EQ(contents.size(), 2u);
  // The set of names gives no order, so the files are paired with the expected data by size.
  if (contents[0].size() != first.size()) std::swap(contents[0], contents[1]);
  EXPECT_TRUE(contents[0] == first);
  EXPECT_TRUE(contents[1] == second);
}

// A body that breaks off leaves no file behind: neither the one that was being written,
// small or large, nor the ones that arrived whole, also when the end of the whole one came
// in the same large piece as the break.
TEST_F(Upload, BrokenBodyLeavesNoPart) {
  struct Case {
    std::size_t whole_size, cut_at;
  };
  // Both parts small; a small whole part then a 3 MiB cut part; a 10 MiB whole part then a small
  // cut part.
  for (auto [whole_size, cut_at] : {Case{300000, 100}, Case{300000, std::size_t{3} << 20},
                                    Case{std::size_t{10} << 20, 100}}) {
    SCOPED_TRACE(std::to_string(whole_size) + " then " + std::to_string(cut_at));
    auto before = incoming();
    const std::string whole = patterned(whole_size, 1);
    std::string body =
        file_part_head("whole.bin") + whole + "\r\n" + file_part_head("cut.bin") + patterned(cut_at, 2);
    Connection c(p->port);
    ASSERT_TRUE(c.ok());
    // The announced length is 1,000,000 bytes more than is sent. Closing the sending side then
    // ends the body early.
    ASSERT_TRUE(c.send(upload_head(p->port, body.size() + 1000000) + body));
    c.shutdown_send();
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().value("error", "").rfind("The request could not be read: ", 0), 0u) << r.body;
    // Compared with the folder before the request, so leftovers from earlier requests do not
    // matter.
    EXPECT_EQ(incoming(), before);
  }
}

// Uploads that stop, or go on a byte at a time, after a fast first megabyte keep little
// memory each: the large buffers of the fast part are given back.
TEST_F(Upload, StalledUploadsHoldLittleMemory) {
  constexpr int CONNECTIONS = 32;
  constexpr std::size_t SENT = 1 << 20;
  auto send_upload = [&](Connection& c, int i) {
    std::string start = file_part_head("stalled" + std::to_string(i) + ".bin") + patterned(SENT, i);
    // An announced length of 4 GiB keeps the server waiting for more body after the first
    // megabyte.
    return c.send(upload_head(p->port, std::uint64_t{1} << 32) + start);
  };
  // Once first, so that what every connection shares (threads, their allocator arenas)
  // is there before the baseline.
  {
    Connection warm(p->port);
    ASSERT_TRUE(send_upload(warm, -1));
    // The warm connection closes at the end of this block; the extra wait lets the program settle
    // before the baseline.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t baseline = resident_bytes(p->child->pid());
  ASSERT_GT(baseline, 0u);

  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < CONNECTIONS; ++i) {
    conns.push_back(std::make_unique<Connection>(p->port));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(send_upload(*conns.back(), i));
  }
  // Every connection's first megabyte is on disk (less what may still begin a delimiter).
  auto all_written = [&] {
    int done = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(p->storage / ".incoming", ec))
      if (e.file_size(ec) + 64 >= SENT) ++done;
    return done >= CONNECTIONS;
  };
  // Polls for up to 100 × 100 ms = 10 s.
  for (int i = 0; i < 100 && !all_written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(all_written()) << [&] {
    std::string sizes;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(p->storage / ".incoming", ec))
      sizes += std::to_string(e.file_size(ec)) + " ";
    return sizes;
  }();
  // Half of them go on trickling.
  for (int round = 0; round < 20; ++round) {
    // Even-numbered connections get one byte each round, 20 rounds in all. The odd ones stay
    // silent.
    for (int i = 0; i < CONNECTIONS; i += 2) ASSERT_TRUE(conns[static_cast<std::size_t>(i)]->send("x"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::uint64_t held = resident_bytes(p->child->pid()) - baseline;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine keeps freed memory resident: only the writes are checked.
  GTEST_SKIP() << "resident memory is not meaningful under AddressSanitizer (held " << held << ")";
#endif
  // The limit is 32 × 64 KiB = 2 MiB for all connections together, against the 32 MiB they sent.
  EXPECT_LT(held, CONNECTIONS * 64u * 1024)
      << "held " << held << " bytes for " << CONNECTIONS << " connections";
}

// Requests that need the capture mutex run one at a time, in the order they came, and
// each keeps its item.
TEST_F(Upload, SimultaneousCapturesRunOneAfterTheOther) {
  // The stub records the most model calls in flight at once, and the order in which the three
  // captures reached it.
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::mutex order_mu;
  std::vector<std::string> order;
  stub.on("POST", "/v1/messages", [&](const RecordedRequest& req) {
    int now = ++in_flight;
    int prev = most.load();
    // Raises "most" to "now" unless another thread already stored a larger value. A failed
    // exchange reloads prev and the loop tests again.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {}
    {
      std::lock_guard lock(order_mu);
      for (const char* w : {"first-text", "second-upload", "third-text"})
        if (req.body.find(w) != std::string::npos) order.push_back(w);
    }
    // The first capture holds the lock long enough for the other two to queue behind it.
    const bool first = req.body.find("first-text") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(first ? 1500 : 100));
    --in_flight;
    return TestResponse::json(model_answer("t"));
  });
  std::vector<HttpReply> replies(3);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    replies[0] = post_form(p->port, {{"action", "text"}, {"text", "first-text"}});
  });
  // Waits until the first capture has reached the model, so it already holds the mutex when the
  // others start.
  ASSERT_TRUE(stub.wait_for_requests(1, std::chrono::seconds(60)));
  threads.emplace_back([&] {
    replies[1] = post_multipart(p->port, {{"file", "s.txt", "", "second-upload"}});
  });
  // Gives the upload time to queue before the third request starts, which fixes the expected
  // order.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  threads.emplace_back([&] {
    replies[2] = post_form(p->port, {{"action", "text"}, {"text", "third-text"}});
  });
  for (auto& t : threads) t.join();

  // A peak of 1 means no two model calls ever overlapped.
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"first-text", "second-upload", "third-text"}));
  std::set<std::string> ids;
  for (auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    Json m = r.json()["item"];
    EXPECT_EQ(m["status"], "done");
    ids.insert(json_str(m, "id"));
    EXPECT_FALSE(meta_on_disk(json_str(m, "id")).is_null());
  }
  EXPECT_EQ(ids.size(), 3u);
  // Each of the three new ids must also be listed in index.json.
  auto index = parse_json(read_file(p->storage / "index.json").value_or("")).value_or(Json());
  std::set<std::string> indexed;
  for (const auto& e : index) indexed.insert(json_str(e, "id"));
  for (const auto& id : ids) EXPECT_TRUE(indexed.count(id)) << id;
}

}  // namespace
}  // namespace bc::test
