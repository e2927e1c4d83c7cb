// The capture action through the real program and Debian's chromium, against pages,
// files and a model stand-in served on loopback.

#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/program_fixture.hpp"
#include "platform/fs.hpp"
#include "text/json.hpp"
#include "text/unicode.hpp"
#include "support/images.hpp"
#include "support/process_memory.hpp"
#include "support/sanitizer.hpp"
#include "support/test_server.hpp"
#include "support/pdf_bytes.hpp"

namespace bc::test {
namespace {

constexpr const char* FALLBACK_NOTE = "The page text came from a plain download instead of the browser.";

struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};

Size image_size(const fs::path& file) {
  if (!fs::is_regular_file(file)) return {};
  auto img = vips::VImage::new_from_file(file.c_str());
  return {img.width(), img.height()};
}

// One page of one text-heavy article, taller than the screenshot's height limit, with a
// preview image, a lazily loaded picture far down and a script that fills in a paragraph.
std::string article_page() {
  std::string paras;
  for (int i = 0; i < 30; ++i)
    paras += "<p>Paragraph " + std::to_string(i) +
             " of the story, with enough plain words in it to count as the readable text of the page.</p>\n";
  return R"(<!doctype html><html lang="en-GB"><head><meta charset="utf-8"><title>Fallback title</title>
<meta property="og:title" content="Harbour — the “new” quay">
<meta property="og:description" content="The council opened the quay.">
<meta name="author" content="Ann Writer">
<meta property="article:published_time" content="2024-05-01T10:00:00Z">
<meta property="og:image" content="/lead.png">
</head><body><article><h1>The new quay</h1><h2>What was built</h2>)" +
         paras + R"(<a href="/one">one</a> <a href="/two">two</a>
<div style="height:17000px"></div>
<img loading="lazy" src="/far.png" alt="far down">
</article></body></html>)";
}

// One second of 8 HZ 16-bit mono silence.
std::string tiny_wav() {
  const std::uint32_t samples = 8000, data = samples * 2;
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + u32(36 + data) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) +
         u16(2) + u16(16) + "data" + u32(data) + std::string(data, '\0');
}

std::string model_answer() {
  Json body = Json::parse(R"({"usage":{"input_tokens":30,"output_tokens":7},"stop_reason":"end_turn"})");
  body["content"] = Json::array({Json{
      {"type", "text"}, {"text", R"({"title":"Quay opened","summary":"The council opened a quay."})"}}});
  return body.dump();
}

// The processes whose command line names this program's browser profile folder.
std::vector<std::string> browsers_of(pid_t program) {
  const std::string marker = "bramblecove-browser-" + std::to_string(program);
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cmd = ss.str();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(marker) != std::string::npos) found.push_back(name + ": " + cmd.substr(0, 120));
  }
  return found;
}

class Capture : public ::testing::Test {
 protected:
  // A browser path that names a program which is no browser, so captures fall back to a
  // plain download.
  void use_broken_browser() {
    auto saved = http_post(p_->port, "/api.php",
                           form_body({{"action", "settings_save"},
                                      {"browser_path", "/bin/false"},
                                      {"screenshot_width", "800"},
                                      {"page_wait_ms", "100"}}));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    lead_ = noise_png(160, 120);
    pages_.on("GET", "/article", [](const RecordedRequest&) { return TestResponse::html(article_page()); });
    pages_.on("GET", "/lead.png",
              [this](const RecordedRequest&) { return TestResponse::text(lead_, 200, "image/png"); });
    pages_.on("GET", "/far.png",
              [this](const RecordedRequest&) { return TestResponse::text(lead_, 200, "image/png"); });
    pages_.on("GET", "/moved", [](const RecordedRequest&) { return TestResponse::redirect("/article"); });
    pages_.on("GET", "/blank", [](const RecordedRequest&) { return TestResponse::html(""); });
    pages_.on("GET", "/paper", [](const RecordedRequest&) {
      return TestResponse::text(make_pdf({"Hello PDF"}), 200, "application/pdf; qs=0.9");
    });
    pages_.on("GET", "/photo",
              [this](const RecordedRequest&) { return TestResponse::text(lead_, 200, "image/png"); });
    pages_.on("GET", "/sounds/beep.wav",
              [](const RecordedRequest&) { return TestResponse::text(tiny_wav(), 200, "audio/wav"); });
    pages_.fallback([](const RecordedRequest&) {
      return TestResponse::html(
          "<html><head><title>Not here</title></head><body><p>No such page.</p></body></html>", 404);
    });
    ai_.on("POST", "/v1/messages", [](const RecordedRequest&) { return TestResponse::json(model_answer()); });
    start_program();
  }

  // (Re)starts the program with the fixture's settings and `more_env`.
  void start_program(std::vector<std::string> more_env = {}) {
    p_.reset();
    ProgramOptions o;
    o.config = Json{{"screenshot_width", 800},
                    {"page_wait_ms", 100},
                    {"screenshot_full_page", true},
                    {"anthropic_key", "test-key"},
                    {"anthropic_model", "claude-sonnet-4-5"}};
    o.env = {"BRAMBLECOVE_ANTHROPIC_URL=" + ai_.base_url(), "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"};
    o.env.insert(o.env.end(), more_env.begin(), more_env.end());
    p_ = Program::start(o);
    ASSERT_TRUE(p_);
  }

  void TearDown() override {
    if (p_) {
      EXPECT_EQ(browsers_of(p_->child->pid()), std::vector<std::string>{}) << "a browser was left running";
    }
  }

  // POSTs a capture; `fields` come after the address.
  HttpReply capture(const std::string& url, std::vector<std::pair<std::string, std::string>> fields = {},
                    std::chrono::seconds wait = std::chrono::seconds(60)) {
    fields.insert(fields.begin(), {"url", url});
    fields.insert(fields.begin(), {"action", "capture"});
    return post(fields, wait);
  }

  HttpReply post(const std::vector<std::pair<std::string, std::string>>& fields, std::chrono::seconds wait) {
    Connection c(p_->port);
    const std::string body = form_body(fields);
    c.send(request_text("POST", "/api.php", p_->port, body,
                        {{"Content-Type", "application/x-www-form-urlencoded"}}));
    return c.read_reply(wait);
  }

  fs::path item_folder(const Json& meta) const {
    return p_->storage / "items" / meta["id"].get<std::string>();
  }

  TestServer pages_;
  TestServer ai_;
  std::string lead_;
  std::unique_ptr<Program> p_;
};

TEST_F(Capture, ArticleWithScreenshotAndNoAi) {
  auto r = capture(pages_.url("/article"),
                   {{"notes", "  read later \n"}, {"tags", "News, harbour,news"}, {"ai", "0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(dump_compact(j["usage"]), R"({"in":0,"out":0,"calls":0,"model":"","cost":0.0})");
  const Json& m = j["item"];
  EXPECT_EQ(m["type"], "url");
  EXPECT_EQ(m["title"], "Harbour, the \"new\" quay");
  EXPECT_EQ(m["notes"], "read later");
  EXPECT_EQ(m["tags"], Json::array({"news", "harbour"}));
  EXPECT_EQ(m["description"], "The council opened the quay.");
  EXPECT_EQ(m["author"], "Ann Writer");
  EXPECT_EQ(m["published"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(m["lang"], "en-GB");
  EXPECT_EQ(m["headings"], Json::array({"The new quay", "What was built"}));
  EXPECT_EQ(m["links"], 2);
  EXPECT_EQ(m["final_url"], pages_.url("/article"));
  EXPECT_FALSE(m.contains("http_code"));  // the browser loaded it
  EXPECT_EQ(m["status"], "stored");
  EXPECT_EQ(m["error"], "");
  ASSERT_GE(m["images"].size(), 2u);
  EXPECT_EQ(dump_compact(m["images"][0]), R"({"src":")" + pages_.url("/lead.png") + R"(","alt":"og:image"})");
  EXPECT_EQ(dump_compact(m["images"][1]), R"({"src":")" + pages_.url("/far.png") + R"(","alt":"far down"})");
  EXPECT_EQ(dump_compact(m["files"]),
            R"({"html":"page.html","text":"content.txt","screenshot":"screenshot.png",)"
            R"("thumb":"thumb.jpg","lead":"lead.png"})");

  const fs::path dir = item_folder(m);
  const std::string html = read_file(dir / "page.html").value_or("");
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << html.substr(0, 40);
  EXPECT_EQ(m["size"], html.size());
  const std::string text = read_file(dir / "content.txt").value_or("");
  EXPECT_NE(text.find("Paragraph 29 of the story"), std::string::npos);
  EXPECT_EQ(m["text_chars"], count_chars(text));
  // Full page, clamped to the tallest screenshot; its thumbnail is the top of it.
  EXPECT_EQ(image_size(dir / "screenshot.png"), (Size{800, 16000}));
  EXPECT_EQ(image_size(dir / "thumb.jpg"), (Size{384, 480}));
  EXPECT_EQ(read_file(dir / "lead.png").value_or(""), lead_);

  // The browser scrolled down to the lazy picture.
  bool far_loaded = false;
  for (const auto& q : pages_.requests()) far_loaded |= q.path == "/far.png";
  EXPECT_TRUE(far_loaded);

  // It is saved as answered.
  auto got = http_get(p_->port, "/api.php?action=get&id=" + m["id"].get<std::string>());
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json()["item"], m);
  EXPECT_EQ(ai_.request_count(), 0u);
}

TEST_F(Capture, RedirectWithoutScreenshotAndWithAi) {
  // The AI flag is on when the form does not send it.
  auto r = capture(pages_.url("/moved"), {{"screenshot", "0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  const Json& m = j["item"];
  EXPECT_EQ(m["source"], pages_.url("/moved"));
  EXPECT_EQ(m["final_url"], pages_.url("/article"));
  EXPECT_EQ(m["status"], "done");
  EXPECT_EQ(m["summary"], "The council opened a quay.");
  EXPECT_EQ(j["usage"]["calls"], 1);
  EXPECT_EQ(j["usage"]["in"], 30);
  EXPECT_EQ(j["usage"]["model"], "claude-sonnet-4-5");
  EXPECT_EQ(m["ai"], j["usage"]);
  EXPECT_EQ(m["error"], "");
  const fs::path dir = item_folder(m);
  EXPECT_FALSE(fs::exists(dir / "screenshot.png"));
  // Without a screenshot the preview image makes the thumbnail.
  EXPECT_FALSE(m["files"].contains("screenshot"));
  EXPECT_EQ(m["files"]["lead"], "lead.png");
  EXPECT_EQ(m["files"]["thumb"], "thumb.jpg");
  const Size thumb = image_size(dir / "thumb.jpg");
  EXPECT_EQ(thumb.w * 3, thumb.h * 4) << thumb.w << "x" << thumb.h;
  ASSERT_TRUE(ai_.last_request());
  EXPECT_NE(ai_.last_request()->body.find("Paragraph 29 of the story"), std::string::npos);
}

TEST_F(Capture, BlankAndMissingPages) {
  auto blank = capture(pages_.url("/blank"), {{"ai", "0"}});
  ASSERT_EQ(blank.status, 200) << blank.body;
  const Json b = blank.json()["item"];
  // The browser serialises even an empty document, so no plain download is needed.
  EXPECT_EQ(b["error"], "");
  EXPECT_EQ(b["title"], pages_.url("/blank"));
  EXPECT_EQ(b["files"]["html"], "page.html");
  EXPECT_FALSE(b["files"].contains("text"));
  EXPECT_EQ(b["text_chars"], 0);
  EXPECT_EQ(b["files"]["screenshot"], "screenshot.png");
  // An empty document is as tall as the window shows it.
  const Size shot = image_size(item_folder(b) / "screenshot.png");
  EXPECT_EQ(shot.w, 800);
  EXPECT_TRUE(shot.h >= 300 && shot.h <= 900) << shot.h;

  auto missing = capture(pages_.url("/nowhere"), {{"ai", "0"}});
  ASSERT_EQ(missing.status, 200) << missing.body;
  const Json m = missing.json()["item"];
  EXPECT_EQ(m["title"], "Not here");
  EXPECT_FALSE(m.contains("http_code"));
  EXPECT_EQ(read_file(item_folder(m) / "content.txt").value_or(""), "No such page.");
}

TEST_F(Capture, LinkedFilesGoToFileCapture) {
  struct Case {
    const char* path;
    const char* name;
    const char* stored;
    const char* type;
    const char* text;  // what file capture read from it
  };
  const std::vector<Case> cases = {
      {"/paper", "paper.pdf", "original.pdf", "document", "Hello PDF"},
      {"/photo", "photo.png", "original.png", "image", ""},
      {"/sounds/beep.wav", "beep.wav", "original.wav", "audio", ""},
  };
  for (const auto& c : cases) {
    auto r = capture(pages_.url(c.path), {{"ai", "0"}, {"notes", "kept"}});
    ASSERT_EQ(r.status, 200) << c.path << ": " << r.body;
    const Json m = r.json()["item"];
    EXPECT_EQ(m["type"], c.type) << c.path;
    EXPECT_EQ(m["title"], c.name) << c.path;
    EXPECT_EQ(m["original_name"], c.name) << c.path;
    EXPECT_EQ(m["linked_file"], true) << c.path;
    EXPECT_EQ(m["notes"], "kept") << c.path;
    EXPECT_EQ(m["final_url"], pages_.url(c.path)) << c.path;
    EXPECT_EQ(m["files"]["original"], c.stored) << c.path;
    EXPECT_TRUE(fs::is_regular_file(item_folder(m) / c.stored)) << c.path;
    EXPECT_FALSE(fs::exists(item_folder(m) / "page.html")) << c.path;
    EXPECT_EQ(m["status"], "stored") << c.path;
    EXPECT_EQ(trim(read_file(item_folder(m) / "content.txt").value_or("")), c.text) << c.path;
  }
  EXPECT_EQ(http_get(p_->port, "/api.php?action=list").json()["total"], 3);
}

TEST_F(Capture, BrokenBrowserFallsBackToAPlainDownload) {
  ASSERT_NO_FATAL_FAILURE(use_broken_browser());
  auto r = capture(pages_.url("/article"), {{"ai", "0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json m = r.json()["item"];
  const std::string error = m["error"];
  EXPECT_TRUE(error.starts_with("Browser capture problem: ")) << error;
  EXPECT_TRUE(error.ends_with(std::string(" ") + FALLBACK_NOTE)) << error;
  EXPECT_EQ(m["http_code"], 200);
  EXPECT_EQ(m["title"], "Harbour, the \"new\" quay");
  EXPECT_EQ(read_file(item_folder(m) / "page.html").value_or(""), article_page());
  EXPECT_FALSE(m["files"].contains("screenshot"));
  EXPECT_EQ(m["files"]["thumb"], "thumb.jpg");  // from the preview image
}

TEST_F(Capture, PlainDownloadDropsTheByteOrderMarkAndKeepsControlCharacters) {
  pages_.on("GET", "/marked", [](const RecordedRequest&) {
    return TestResponse::html(
        "\xEF\xBB\xBF<!doctype html><html><head><title>Marked</title></head>"
        "<body><p>Text with \x01 and \xC2\x85 in it.</p></body></html>");
  });
  ASSERT_NO_FATAL_FAILURE(use_broken_browser());
  auto r = capture(pages_.url("/marked"), {{"ai", "0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json m = r.json()["item"];
  EXPECT_EQ(m["title"], "Marked");
  EXPECT_EQ(read_file(item_folder(m) / "content.txt").value_or(""), "Text with \x01 and \xC2\x85 in it.");
}

// Pages and preview images that never end, or that decode to far more than they are,
// are cut off at their caps with a note; the capture and the server carry on.
TEST_F(Capture, EndlessAndInflatingDownloadsStopAtTheirCaps) {
  ASSERT_NO_FATAL_FAILURE(use_broken_browser());
  const auto endless = [](std::string content_type) {
    auto r = TestResponse::text(std::string(256 * 1024, 'a'), 200, std::move(content_type));
    r.endless = true;
    return r;
  };
  pages_.on("GET", "/endless", [&](const RecordedRequest&) { return endless("text/html"); });
  const std::string bomb = gzip(std::string(200 << 20, ' '));
  pages_.on("GET", "/bomb", [&](const RecordedRequest&) {
    auto r = TestResponse::text(bomb, 200, "text/html");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  for (const char* path : {"/endless", "/bomb"}) {
    auto r = capture(pages_.url(path), {{"ai", "0"}});
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    const Json m = r.json()["item"];
    const std::string error = m["error"];
    EXPECT_NE(error.find("The page is larger than 50 MB."), std::string::npos) << path << ": " << error;
    EXPECT_FALSE(m["files"].contains("html")) << path;
  }

  pages_.on("GET", "/endless.png", [&](const RecordedRequest&) { return endless("image/png"); });
  pages_.on("GET", "/with-preview", [](const RecordedRequest&) {
    return TestResponse::html(
        R"(<html><head><title>Preview</title><meta property="og:image" content="/endless.png">)"
        R"(</head><body><p>Words.</p></body></html>)");
  });
  auto r = capture(pages_.url("/with-preview"), {{"ai", "0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json m = r.json()["item"];
  EXPECT_EQ(m["title"], "Preview");
  EXPECT_FALSE(m["files"].contains("lead"));
  EXPECT_EQ(http_get(p_->port, "/api.php?action=list").json()["total"], 3);
}

// A page whose script builds a document past the page cap is kept as a plain download of
// that size would be: the note, no page.html, no text; the program never holds the page.
TEST_F(Capture, PageBuiltPastTheCapIsNotKept) {
  pages_.on("GET", "/built", [](const RecordedRequest&) {
    return TestResponse::html(
        "<!DOCTYPE html><title>Built</title><main>Seen</main><div hidden id=d></div>"
        "<script>d.textContent='x'.repeat(64<<20)</script>");
  });
  // Once first, so that what any capture needs (threads, buffers, the browser's pipes) is
  // there before the baseline.
  auto warm = capture(pages_.url("/article"), {{"ai", "0"}});
  ASSERT_EQ(warm.status, 200) << warm.body;
  const pid_t program = p_->child->pid();
  const std::uint64_t before = peak_resident_bytes(program);
  ASSERT_GT(before, 0u);

  auto r = capture(pages_.url("/built"), {{"ai", "0"}}, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json m = r.json()["item"];
  EXPECT_EQ(m["title"], "Built");
  EXPECT_EQ(m["error"], "The page is larger than 50 MB.");
  EXPECT_FALSE(m["files"].contains("html"));
  EXPECT_FALSE(m["files"].contains("text"));
  EXPECT_FALSE(fs::exists(item_folder(m) / "page.html"));
  // Only the page's source was asked for: no plain download of a page past the cap.
  std::size_t asked = 0;
  for (const auto& seen : pages_.requests()) asked += seen.path == "/built";
  EXPECT_EQ(asked, 2u);  // the type probe and the browser
  // Far less than the 64 MiB the page holds; under the sanitizer its shadow memory and
  // quarantine make the little the capture allocates count for more.
  const std::uint64_t rise = peak_resident_bytes(program) - before;
  EXPECT_LT(rise, (bc::testing::ADDRESS_SANITIZER ? 40u : 20u) << 20)
      << "peak rose by " << (rise >> 20) << " MiB";
}

// A page that never gives its thread back holds the capture only until its deadline; the
// text pasted meanwhile waits for no more than that. The command time-out is shortened by
// the environment, and with it the deadline: 2 x 4 s + 2 s past the page wait.
TEST_F(Capture, BusyPageEndsAtTheDeadlineAndFreesTheQueue) {
  ASSERT_NO_FATAL_FAILURE(start_program({"BRAMBLECOVE_BROWSER_TIMEOUT_MS=4000"}));
  pages_.on("GET", "/busy", [](const RecordedRequest&) {
    return TestResponse::html(
        "<!DOCTYPE html><title>Busy</title><main>Spinning</main>"
        "<script>setTimeout(() => { while (true) {} }, 100)</script>");
  });
  constexpr auto DEADLINE = std::chrono::milliseconds(100 + 2 * 4000 + 2000);
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  HttpReply busy;
  clock::time_point busy_done;
  std::thread capturing([&] {
    busy = capture(pages_.url("/busy"), {{"ai", "0"}, {"screenshot", "1"}}, std::chrono::seconds(60));
    busy_done = clock::now();
  });
  ASSERT_TRUE(pages_.wait_for_requests(1, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto text = post({{"action", "text"}, {"text", "Pasted while the page spins."}, {"ai", "0"}},
                         std::chrono::seconds(60));
  const auto text_done = clock::now();
  capturing.join();

  ASSERT_EQ(busy.status, 200) << busy.body;
  EXPECT_LT(busy_done - start, DEADLINE + std::chrono::seconds(5));
  const Json m = busy.json()["item"];
  EXPECT_EQ(m["error"], "Browser capture problem: The page was not read within 11 seconds. " +
                            std::string(FALLBACK_NOTE));
  // The plain download after it brought the page's source in.
  EXPECT_EQ(m["title"], "Busy");
  EXPECT_FALSE(m["files"].contains("screenshot"));

  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(text.json()["item"]["title"], "Pasted while the page spins.");
  EXPECT_LT(text_done - start, DEADLINE + std::chrono::seconds(6));
  EXPECT_LT(text_done - busy_done, std::chrono::seconds(5));
}

TEST_F(Capture, CapturesRunOneAtATime) {
  pages_.on("GET", "/slow", [](const RecordedRequest&) {
    auto r =
        TestResponse::html("<html><head><title>Slow</title></head><body><p>Slow page.</p></body></html>");
    r.delay = std::chrono::milliseconds(700);
    return r;
  });
  pages_.on("GET", "/quick", [](const RecordedRequest&) {
    return TestResponse::html(
        "<html><head><title>Quick</title></head><body><p>Quick page.</p></body></html>");
  });
  HttpReply first, second;
  std::thread a([&] { first = capture(pages_.url("/slow"), {{"ai", "0"}}); });
  // The second asks once the first holds the mutex (its probe has arrived).
  ASSERT_TRUE(pages_.wait_for_requests(1, std::chrono::seconds(20)));
  std::thread b([&] { second = capture(pages_.url("/quick"), {{"ai", "0"}}); });
  a.join();
  b.join();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(first.json()["item"]["title"], "Slow");
  EXPECT_EQ(second.json()["item"]["title"], "Quick");
  // Every request of the second capture came after the last one of the first.
  const auto seen = pages_.requests();
  std::size_t last_slow = 0, first_quick = seen.size();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].path == "/slow") last_slow = i;
    if (seen[i].path == "/quick") first_quick = std::min(first_quick, i);
  }
  EXPECT_LT(last_slow, first_quick);
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/slow"; }), 2);
}

TEST_F(Capture, RefusedAddressesAndMethod) {
  for (const char* typed : {"https://", "not a url", "   "}) {
    auto r = capture(typed);
    EXPECT_EQ(r.status, 400) << typed;
    EXPECT_EQ(r.body, R"({"ok":false,"error":"That is not a web address."})") << typed;
  }
  auto get = http_get(p_->port, "/api.php?action=capture&url=example.com");
  EXPECT_EQ(get.status, 405);
  EXPECT_FALSE(fs::exists(p_->storage / "items") && !fs::is_empty(p_->storage / "items"));
}

}  // namespace
}  // namespace bc::test
