// Web capture: the pure helpers, the download methods alone, and whole captures without a
// browser (the page and linked files served by a loopback server). Captures through the
// browser are driven through the real program in tests/api.
#include "capture/web_capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "net/http_client.hpp"
#include "store/item_files.hpp"
#include "store/items.hpp"
#include "text/json.hpp"
#include "text/unicode.hpp"
#include "support/images.hpp"
#include "support/test_server.hpp"
#include "unit/capture/record_keys.hpp"

namespace fs = std::filesystem;
using bc::Json;
using bc::test::noise_png;
using bc::test::RecordedRequest;
using bc::test::TestResponse;
using bc::test::TestServer;

namespace {

TEST(WebAddress, TypedTextBecomesAnAddress) {
  struct Case {
    const char* typed;
    std::optional<std::string> want;  // what is requested
    const char* kept;                 // what the item keeps as its source
  };
  const std::vector<Case> cases = {
      {"example.com/a b", "https://example.com/a%20b", "https://example.com/a b"},
      {"  \u00a0Example.COM/Path\n", "https://example.com/Path", "https://Example.COM/Path"},
      {"http://example.com", "http://example.com/", "http://example.com"},
      // capitals: no second scheme put in front, and the text kept as typed
      {"HTTPS://Example.com/x", "https://example.com/x", "HTTPS://Example.com/x"},
      {"HtTp://127.0.0.1:8080/", "http://127.0.0.1:8080/", "HtTp://127.0.0.1:8080/"},
      {"https://", std::nullopt, "https://"},
      {"   ", std::nullopt, "https://"},
      {"not a url", std::nullopt, "https://not a url"},
      {"http://", std::nullopt, "http://"},
      {"http:///host", "http://host/", "http:///host"},  // as a browser reads it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bc::web_address(c.typed), c.want) << c.typed;
    EXPECT_EQ(bc::typed_address(c.typed), c.kept) << c.typed;
  }
}

// Types are lower-cased. Any byte other than tab and visible ASCII, such as DEL, a newline or a
// non-ASCII letter, empties the whole type.
TEST(VisibleContentType, OnlyVisibleAsciiAndTabsCount) {
  EXPECT_EQ(bc::visible_content_type("Application/PDF;\tCharset=X"), "application/pdf;\tcharset=x");
  EXPECT_EQ(bc::visible_content_type("text/html\x7f"), "");
  EXPECT_EQ(bc::visible_content_type("image/p\xc3\xa4ng"), "");
  EXPECT_EQ(bc::visible_content_type("text/html\n"), "");
  EXPECT_TRUE(bc::is_linked_file_type("application/pdf; x=1"));
  EXPECT_TRUE(bc::is_linked_file_type("video/mp4"));
  EXPECT_FALSE(bc::is_linked_file_type("text/html"));
  EXPECT_FALSE(bc::is_linked_file_type(""));
  // Generic binary, HTML and empty types are not linked files; PDF and video are, with parameters
  // ignored.
  EXPECT_FALSE(bc::is_linked_file_type("application/octet-stream"));
}

// The name is the last path segment, with the query dropped and `%` escapes left as they are.
// Backslashes split segments, and "." and ".." segments are skipped. With no segment left the name
// is "download". A segment without an extension, including ".hidden", gets the type's subtype up
// to any ";" (so "audio/mpeg;codecs=x" gives "mpeg"), and a type without a slash gives "bin".
TEST(LinkedFileName, LastPathComponentWithAnExtensionFromTheType) {
  struct Case {
    const char* url;
    const char* type;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"http://h/", "application/pdf", "download.pdf"},
      {"http://h", "application/pdf", "download.pdf"},
      {"http://h/docs/report", "application/pdf; charset=binary", "report.pdf"},
      {"http://h/a/song.MP3?x=1", "audio/mpeg", "song.MP3"},
      {"http://h/a/song", "audio/mpeg;codecs=x", "song.mpeg"},
      {"http://h/pics/logo/", "image/svg+xml", "logo.svg+xml"},
      {"http://h/pics/logo/./", "image/png", "logo.png"},
      {"http://h/a/b%20c.pdf", "application/pdf", "b%20c.pdf"},
      {"http://h/a\\b.gif", "image/gif", "b.gif"},
      {"http://h/a/../..", "video/mp4", "download.mp4"},
      {"http://h/blob", "weird", "blob.bin"},
      {"http://h/blob", "application/x-pdf-ish", "blob.pdf"},
      {"http://h/.hidden", "image/png", ".hidden.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bc::linked_file_name(c.url, c.type), c.want) << c.url << " " << c.type;
}

// Page text is kept when its character count is at least six tenths of the browser text's count:
// 600 of 1000 stays, 599 does not. The browser text is normalised first, so "a      b      c"
// becomes "a b c", 5 characters, and "abc" meets 3 of 5.
TEST(ChooseItemText, PageTextUnlessItIsUnderSixTenthsOfTheBrowserText) {
  const std::string browser(1000, 'b');
  EXPECT_EQ(bc::choose_item_text(std::string(500, 'p'), browser), browser);
  EXPECT_EQ(bc::choose_item_text(std::string(600, 'p'), browser), std::string(600, 'p'));
  EXPECT_EQ(bc::choose_item_text(std::string(599, 'p'), browser), browser);
  // Characters, not bytes: 600 two-byte letters still count 600.
  std::string umlauts;
  for (int i = 0; i < 600; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(bc::choose_item_text(umlauts, browser), umlauts);
  // The browser text is counted (and taken) after normalising its spaces.
  EXPECT_EQ(bc::choose_item_text("", "  a \t  b  \n\n\n\n c  "), "a b\n\nc");
  EXPECT_EQ(bc::choose_item_text("abc", "a      b      c"), "abc");
  EXPECT_EQ(bc::choose_item_text("", ""), "");
}

// The subtype is cut at ";" or a space; anything other than webp, png or gif, including SVG, is
// stored as jpg.
TEST(LeadImageExt, ByContentType) {
  EXPECT_EQ(bc::lead_image_ext("image/webp"), "webp");
  EXPECT_EQ(bc::lead_image_ext("image/png; q=1"), "png");
  EXPECT_EQ(bc::lead_image_ext("image/gif ;x"), "gif");
  EXPECT_EQ(bc::lead_image_ext("image/jpeg"), "jpg");
  EXPECT_EQ(bc::lead_image_ext("image/svg+xml"), "jpg");
}

// Unlike the file tests' helper, this one takes the record text as given; usage is 12 input and 5
// output tokens.
std::string model_answer(const std::string& record) {
  Json body = Json::parse(R"({"usage":{"input_tokens":12,"output_tokens":5},"stop_reason":"end_turn"})");
  body["content"] = Json::array({Json{{"type", "text"}, {"text", record}}});
  return body.dump();
}

// The title's dash becomes "A, Story". The relative og:image is resolved against the page. The
// page has two headings and two links, and its own image follows the preview image in `images`.
const char* ARTICLE = R"(<!doctype html><html lang="en"><head><title>A — Story</title>
<meta property="og:description" content="What it is about.">
<meta name="author" content="Ann Writer">
<meta property="article:published_time" content="2024-05-01">
<meta property="og:image" content="/lead.png">
</head><body><article><h1>The headline</h1><h2>Part two</h2>
<p>First paragraph of the story with enough words to be the main text of the page.</p>
<p>Second paragraph, also with words. <a href="/x">a link</a> <a href="/y">another</a></p>
<img src="/pic.jpg" alt="a picture"></article></body></html>)";

// The browser path names a file that does not exist and the browser search list is empty, so every
// capture takes the plain download path and carries the no-browser note.
class WebCaptureNoBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    root_ = fs::temp_directory_path() / ("bc-webcap-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "items");
    config_.storage = root_.string();
    config_.browser_path = (root_ / "no-browser-here").string();
    // The options hold a pointer to the fixture's own empty list, so the list lives as long as the
    // options.
    options_.browser_places = &no_places_;
  }
  void TearDown() override {
    ::unsetenv("BRAMBLECOVE_ANTHROPIC_URL");
    fs::remove_all(root_);
  }

  // Every capture adds the note "my note" and the tags "one" and "two". The screenshot defaults to
  // on, which is what brings the no-browser note.
  bc::Result<bc::CapturedItem> capture(const std::string& url, bool ai = false, bool screenshot = true) {
    return bc::capture_url(store_, config_, root_, url, "my note", {"one", "two"}, screenshot, ai, options_);
  }
  fs::path item(const Json& meta) const { return root_ / "items" / meta["id"].get<std::string>(); }
  std::size_t item_folders() const {
    std::size_t n = 0;
    // Counts the item folders, to show that a refused capture created none.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "items")) ++n;
    return n;
  }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

  TestServer server_;
  bc::ItemStore store_;
  fs::path root_;
  bc::Config config_;
  bc::BrowserPlaces no_places_;
  bc::WebCaptureOptions options_;
};

constexpr const char* NO_BROWSER =
    "No Edge or Chrome was found, so the page was downloaded without a screenshot. Set the browser path on "
    "the "
    "Settings page.";

// A refused address fails before any folder is made or any request is sent.
TEST_F(WebCaptureNoBrowser, NotAWebAddressCreatesNothing) {
  for (const char* typed : {"https://", "not a url", ""}) {
    auto r = capture(typed);
    ASSERT_FALSE(r) << typed;
    EXPECT_EQ(r.error().message, "That is not a web address.");
  }
  EXPECT_EQ(item_folders(), 0u);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(WebCaptureNoBrowser, SourceKeepsTheAddressAsTypedWhileTheParsedOneIsRequested) {
  server_.on("GET", "/article",
             [](const RecordedRequest&) { return TestResponse::html("<p>No title here.</p>"); });
  std::string typed = server_.url("\\article");
  ASSERT_TRUE(typed.starts_with("http://"));
  typed.replace(0, 4, "HTTP");

  // Surrounding spaces and the newline are trimmed before either form is made.
  auto r = capture("  " + typed + "\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->meta["source"], typed);
  EXPECT_EQ(r->meta["source_host"], "127.0.0.1");
  EXPECT_EQ(r->meta["final_url"], server_.url("/article"));
  EXPECT_EQ(r->meta["title"], typed);      // named by its source when the page has no title
  EXPECT_GE(requests_to("/article"), 2u);  // the probe and the page
}

TEST_F(WebCaptureNoBrowser, ArticleIsDownloadedAndReadWithItsPreviewImage) {
  const std::string png = noise_png(120, 90);
  ASSERT_GT(png.size(), 1000u);
  server_.on("GET", "/article", [](const RecordedRequest&) { return TestResponse::html(ARTICLE); });
  server_.on("GET", "/lead.png",
             [png](const RecordedRequest&) { return TestResponse::text(png, 200, "Image/PNG"); });

  auto r = capture(server_.url("/article"));
  ASSERT_TRUE(r) << r.error().message;
  const Json& m = r->meta;
  const fs::path dir = item(m);
  EXPECT_EQ(m["type"], "url");
  EXPECT_EQ(m["source"], server_.url("/article"));
  EXPECT_EQ(m["title"], "A, Story");
  EXPECT_EQ(m["notes"], "my note");
  EXPECT_EQ(m["tags"], Json::array({"one", "two"}));
  EXPECT_EQ(m["http_code"], 200);
  EXPECT_EQ(m["final_url"], server_.url("/article"));
  EXPECT_EQ(m["description"], "What it is about.");
  EXPECT_EQ(m["author"], "Ann Writer");
  EXPECT_EQ(m["published"], "2024-05-01");
  EXPECT_EQ(m["lang"], "en");
  EXPECT_EQ(m["headings"], Json::array({"The headline", "Part two"}));
  EXPECT_EQ(m["links"], 2);
  ASSERT_GE(m["images"].size(), 2u);
  // The preview image comes first, with "og:image" as its alt text.
  EXPECT_EQ(bc::dump_compact(m["images"][0]),
            R"({"src":")" + server_.url("/lead.png") + R"(","alt":"og:image"})");
  // `size` is the byte count of the page's HTML.
  EXPECT_EQ(m["size"], std::string(ARTICLE).size());
  EXPECT_EQ(m["status"], "stored");
  EXPECT_EQ(m["error"], NO_BROWSER);
  // With the AI off, usage is all zeros and the model name is empty.
  EXPECT_EQ(bc::dump_compact(m["ai"]), R"({"in":0,"out":0,"calls":0,"model":"","cost":0.0})");
  // The files roles appear in the order they were set.
  EXPECT_EQ(bc::dump_compact(m["files"]),
            R"({"html":"page.html","text":"content.txt","lead":"lead.png","thumb":"thumb.jpg"})");
  EXPECT_EQ(bc::read_file(dir / "page.html").value_or(""), ARTICLE);
  const std::string text = bc::read_file(dir / "content.txt").value_or("");
  EXPECT_NE(text.find("First paragraph of the story"), std::string::npos);
  EXPECT_EQ(m["text_chars"], bc::count_chars(text));
  EXPECT_EQ(bc::read_file(dir / "lead.png").value_or(""), png);
  EXPECT_TRUE(fs::is_regular_file(dir / "thumb.jpg"));
  EXPECT_FALSE(fs::exists(dir / "screenshot.png"));

  // The page keys come in the order they are first set, after the record's own.
  std::vector<std::string> keys;
  for (const auto& el : m.items()) keys.push_back(el.key());
  auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(at("http_code"), at("final_url"));
  EXPECT_LT(at("final_url"), at("headings"));
  EXPECT_LT(at("headings"), at("images"));
  EXPECT_LT(at("links"), at("images"));

  // Saved as returned, and listed.
  auto saved = bc::load_meta(root_, m["id"].get<std::string>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, m);
  // The item id also appears in the store's index.json.
  EXPECT_NE(bc::read_file(root_ / "index.json").value_or("").find(m["id"].get<std::string>()),
            std::string::npos);
  // One probe, one page download, one preview image: no fallback for a page with HTML.
  EXPECT_EQ(requests_to("/article"), 2u);
  EXPECT_EQ(requests_to("/lead.png"), 1u);
}

using bc::testing::key_order;
using bc::testing::RECORD_KEYS;

// Key order per outcome. A blank page keeps its HTML but has no text role. An unreachable page has
// no `http_code` and no files. A linked PDF gets only `original_name`, `linked_file` and
// `final_url` after the record keys.
TEST_F(WebCaptureNoBrowser, MetaKeysKeepTheirOrder) {
  TestServer ai;
  ::setenv("BRAMBLECOVE_ANTHROPIC_URL", ai.base_url().c_str(), 1);
  config_.anthropic_key = "test-key";
  ai.on("POST", "/v1/messages", [](const RecordedRequest&) {
    return TestResponse::json(model_answer(R"({"title":"Model title","summary":"Short summary."})"));
  });
  const std::string png = noise_png(120, 90);
  server_.on("GET", "/article", [](const RecordedRequest&) { return TestResponse::html(ARTICLE); });
  server_.on("GET", "/lead.png",
             [png](const RecordedRequest&) { return TestResponse::text(png, 200, "image/png"); });
  server_.on("GET", "/blank", [](const RecordedRequest&) { return TestResponse::html(" "); });
  server_.on("GET", "/doc.pdf", [](const RecordedRequest&) {
    return TestResponse::text("%PDF-1.4 not really", 200, "application/pdf");
  });
  std::string unreachable;
  {
    TestServer gone;
    unreachable = gone.url("/nothing");
  }
  const std::string page = ",final_url,description,author,published,lang,headings,links,images";
  const struct {
    std::string url;
    bool ai;
    std::string keys;
  } cases[] = {
      {server_.url("/article"), false, RECORD_KEYS + ",http_code" + page + " | files:html,text,lead,thumb,"},
      {server_.url("/article"), true,
       RECORD_KEYS + ",http_code" + page +
           ",ai_title,content_type,verifiable,ai_at | files:html,text,lead,thumb,"},
      {server_.url("/blank"), false, RECORD_KEYS + ",http_code" + page + " | files:html,"},
      {unreachable, false, RECORD_KEYS + page + " | files:"},
      {server_.url("/doc.pdf"), false,
       RECORD_KEYS + ",original_name,linked_file,final_url | files:original,"},
  };
  for (const auto& c : cases) {
    auto r = capture(c.url, c.ai);
    ASSERT_TRUE(r) << c.url << ": " << r.error().message;
    EXPECT_EQ(key_order(r->meta), c.keys) << c.url << " ai " << c.ai;
  }
}

// `plain_download` follows the redirect and keeps the 404 status and HTML. It never makes a
// screenshot. On failure it returns only a note, with empty `html`, `http_code` and `url`.
TEST_F(WebCaptureNoBrowser, PlainDownloadAloneBringsThePageOrANoteOnly) {
  server_.on("GET", "/old", [](const RecordedRequest&) { return TestResponse::redirect("/new"); });
  server_.on("GET", "/new", [](const RecordedRequest&) { return TestResponse::html("<p>Here.</p>", 404); });
  std::string unreachable;
  {
    TestServer gone;
    unreachable = gone.url("/nothing");
  }
  const bc::HttpClient client = bc::http_client();
  const fs::path dir = root_ / "items" / "x";
  bc::WebCaptureContext ctx{config_, root_, dir, server_.url("/old"), client, false, false, options_};

  bc::PageLoad got = bc::plain_download(ctx);
  EXPECT_EQ(got.html, "<p>Here.</p>");
  EXPECT_EQ(got.http_code, 404u);
  EXPECT_EQ(got.url, server_.url("/new"));
  EXPECT_TRUE(got.notes.empty());
  EXPECT_FALSE(got.screenshot);

  // Nothing fetched: only the note, so a page brought in before stays.
  ctx.address = unreachable;
  got = bc::plain_download(ctx);
  EXPECT_FALSE(got.html);
  EXPECT_FALSE(got.http_code);
  EXPECT_EQ(got.url, "");
  ASSERT_EQ(got.notes.size(), 1u);
  EXPECT_TRUE(got.notes[0].starts_with("The page could not be fetched: ")) << got.notes[0];
}

// The name is taken from the address after the redirect ("Scan") plus the type's extension. The
// bytes are stored as original.pdf, and no `original.download` is left behind.
TEST_F(WebCaptureNoBrowser, LinkedFileAloneIsStoredUnderItsFinalNameOrNotAtAll) {
  server_.on("GET", "/go", [](const RecordedRequest&) { return TestResponse::redirect("/files/Scan"); });
  server_.on("GET", "/files/Scan", [](const RecordedRequest&) {
    return TestResponse::text("%PDF-1.4 body", 200, "application/pdf");
  });
  const bc::HttpClient client = bc::http_client();
  const fs::path dir = root_ / "items" / "x";
  fs::create_directories(dir);
  bc::WebCaptureContext ctx{config_, root_, dir, server_.url("/go"), client, false, false, options_};

  auto got = bc::fetch_linked_file(ctx, "application/pdf");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->name, "Scan.pdf");
  EXPECT_EQ(got->stored, "original.pdf");
  EXPECT_EQ(got->final_url, server_.url("/files/Scan"));
  EXPECT_EQ(got->type, "document");
  EXPECT_EQ(bc::read_file(dir / "original.pdf").value_or(""), "%PDF-1.4 body");
  EXPECT_FALSE(fs::exists(dir / "original.download"));

  // A file whose stored name is taken by a folder: an error, and no working file left.
  fs::remove(dir / "original.pdf");
  // A folder with contents stands where the file should go, so storing it must fail.
  fs::create_directories(dir / "original.pdf" / "full");
  got = bc::fetch_linked_file(ctx, "application/pdf");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("Could not store the file original.pdf: "))
      << got.error().message;
  EXPECT_FALSE(fs::exists(dir / "original.download"));
}

// A preview image is kept only when it is an image type, answered with 200 and larger than 1000
// bytes: 1000 bytes is refused, 1001 kept. The page is re-served in each round.
TEST_F(WebCaptureNoBrowser, PreviewImageMustBeAnImageOfMoreThan1000Bytes) {
  struct Case {
    std::size_t bytes;
    const char* type;
    int status;
    bool stored;
  };
  const std::vector<Case> cases = {
      {1000, "image/webp", 200, false},
      {1001, "image/webp", 200, true},
      {5000, "text/html", 200, false},
      {5000, "image/gif", 404, false},
  };
  for (const auto& c : cases) {
    server_.on("GET", "/p", [](const RecordedRequest&) {
      return TestResponse::html(
          R"(<html><head><meta property="og:image" content="/img"></head><body>x</body></html>)");
    });
    // The lambda holds its own copy of the case, so the handler stays valid after the loop
    // variable changes.
    server_.on("GET", "/img", [c](const RecordedRequest&) {
      return TestResponse::text(std::string(c.bytes, 'x'), c.status, c.type);
    });
    auto r = capture(server_.url("/p"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(bc::file_role(r->meta, "lead"), c.stored ? "lead.webp" : "") << c.bytes << " " << c.type;
    EXPECT_EQ(fs::exists(item(r->meta) / "lead.webp"), c.stored);
    // Bytes that do not decode make no thumbnail, silently.
    EXPECT_EQ(bc::file_role(r->meta, "thumb"), "");
    EXPECT_EQ(r->meta["error"], NO_BROWSER);
  }
}

// A whitespace-only page is fetched a third time with a fallback note added. Its 5 bytes are kept
// as the page HTML, but no text file is made.
TEST_F(WebCaptureNoBrowser, BlankPageIsFetchedAgainWithTheFallbackNote) {
  server_.on("GET", "/blank", [](const RecordedRequest&) { return TestResponse::html("  \n\t "); });
  auto r = capture(server_.url("/blank"));
  ASSERT_TRUE(r) << r.error().message;
  // The probe, the download, the fallback.
  EXPECT_EQ(requests_to("/blank"), 3u);
  EXPECT_EQ(r->meta["error"],
            std::string(NO_BROWSER) + " The page text came from a plain download instead of the browser.");
  EXPECT_EQ(r->meta["title"], server_.url("/blank"));
  EXPECT_EQ(r->meta["http_code"], 200);
  // The blank text is still the page's HTML: stored, but no text.
  EXPECT_EQ(bc::file_role(r->meta, "html"), "page.html");
  EXPECT_EQ(r->meta["size"], 5);
  EXPECT_EQ(bc::file_role(r->meta, "text"), "");
  EXPECT_EQ(r->meta["text_chars"], 0);
  EXPECT_FALSE(fs::exists(item(r->meta) / "content.txt"));
}

// Both the download and the fallback fail, each adding a note. The item is still saved, with its
// final URL and title set to the address and no files.
TEST_F(WebCaptureNoBrowser, UnreachablePageIsSavedWithTwoFetchNotes) {
  // A port that nobody listens on (this server is gone once the block ends).
  std::string url;
  {
    TestServer gone;
    url = gone.url("/nothing");
  }
  auto r = capture(url);
  ASSERT_TRUE(r) << r.error().message;
  const std::string error = r->meta["error"];
  EXPECT_TRUE(error.starts_with(std::string(NO_BROWSER) + " The page could not be fetched: ")) << error;
  std::size_t count = 0;
  // Counts how often the fetch note occurs in the error, moving one past each match.
  for (std::size_t at = error.find("The page could not be fetched: "); at != std::string::npos;
       at = error.find("The page could not be fetched: ", at + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(r->meta.contains("http_code"));
  EXPECT_EQ(r->meta["final_url"], url);
  EXPECT_EQ(r->meta["title"], url);
  EXPECT_EQ(r->meta["files"], Json::object());
  EXPECT_EQ(r->meta["status"], "stored");
  EXPECT_TRUE(bc::load_meta(root_, r->meta["id"].get<std::string>()));
}

// After the redirect, the final URL and title come from the new page while the source keeps the
// old address. Any unregistered path gets the fallback 404 page, whose status and text are still
// kept.
TEST_F(WebCaptureNoBrowser, NotFoundPageAndRedirectKeepTheAnswersStatusAndAddress) {
  server_.on("GET", "/old", [](const RecordedRequest&) { return TestResponse::redirect("/new"); });
  server_.on("GET", "/new", [](const RecordedRequest&) {
    return TestResponse::html(
        "<html><head><title>New place</title></head><body><p>Moved here.</p></body></html>");
  });
  server_.fallback([](const RecordedRequest&) {
    return TestResponse::html("<html><head><title>Missing</title></head><body>Nothing here</body></html>",
                              404);
  });
  auto moved = capture(server_.url("/old"));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->meta["final_url"], server_.url("/new"));
  EXPECT_EQ(moved->meta["source"], server_.url("/old"));
  EXPECT_EQ(moved->meta["title"], "New place");
  EXPECT_EQ(moved->meta["http_code"], 200);

  auto missing = capture(server_.url("/gone"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->meta["http_code"], 404);
  EXPECT_EQ(missing->meta["title"], "Missing");
  EXPECT_EQ(bc::read_content(root_, missing->meta["id"].get<std::string>()), "Nothing here");
}

// The model gets the page text. Without text it gets the head's description, and without that a
// placeholder with an empty headings list. A failing model leaves the item stored, with its
// message added after the no-browser note.
TEST_F(WebCaptureNoBrowser, AiStepGetsThePageTextOrWhatStandsInForIt) {
  TestServer ai;
  ::setenv("BRAMBLECOVE_ANTHROPIC_URL", ai.base_url().c_str(), 1);
  config_.anthropic_key = "test-key";
  config_.anthropic_model = "claude-sonnet-4-5";
  ai.on("POST", "/v1/messages", [](const RecordedRequest&) {
    return TestResponse::json(model_answer(R"({"title":"Model title","summary":"Short summary."})"));
  });
  server_.on("GET", "/article", [](const RecordedRequest&) { return TestResponse::html(ARTICLE); });
  server_.on("GET", "/described", [](const RecordedRequest&) {
    return TestResponse::html(
        R"(<html><head><meta name="description" content="Said in the head."></head></html>)");
  });
  server_.on("GET", "/empty", [](const RecordedRequest&) {
    return TestResponse::html("<html><body><script>x()</script></body></html>");
  });

  auto r = capture(server_.url("/article"), true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->meta["status"], "done");
  EXPECT_EQ(r->usage.calls, 1u);
  EXPECT_EQ(r->usage.in, 12u);
  EXPECT_EQ(r->meta["ai"]["calls"], 1);
  EXPECT_EQ(r->meta["ai"]["model"], "claude-sonnet-4-5");
  EXPECT_EQ(r->meta["error"], NO_BROWSER);
  ASSERT_TRUE(ai.last_request());
  EXPECT_NE(ai.last_request()->body.find("First paragraph of the story"), std::string::npos);

  // Without text the description stands in; without that, the model is told so.
  auto d = capture(server_.url("/described"), true);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(bc::file_role(d->meta, "text"), "");
  // Parses the newest request each time it is called, so each check sees the capture just made.
  auto sent = [&] { return Json::parse(ai.last_request()->body)["messages"][0].dump(); };
  EXPECT_NE(sent().find("Said in the head."), std::string::npos);
  auto e = capture(server_.url("/empty"), true);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_NE(sent().find("(The page returned no readable text. Headings: )"), std::string::npos) << sent();

  // A failing model call is a note; the item is stored.
  ai.on("POST", "/v1/messages",
        [](const RecordedRequest&) { return TestResponse::json(R"({"error":"x"})", 500); });
  auto f = capture(server_.url("/article"), true);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->meta["status"], "stored");
  const std::string error = f->meta["error"];
  EXPECT_TRUE(error.starts_with(std::string(NO_BROWSER) + " ")) << error;
  EXPECT_GT(error.size(), std::string(NO_BROWSER).size() + 1);
}

// Linked files are stored under `original` plus the extension of their final name. The type comes
// from the content type, and a 404 answer is stored as well. The redirect is named from its final
// path "photo", and no `http_code` is recorded.
TEST_F(WebCaptureNoBrowser, LinkedFilesAreStoredAndHandedToFileCapture) {
  const std::string png = noise_png(64, 64);
  server_.on("GET", "/", [](const RecordedRequest&) {
    return TestResponse::text("%PDF-1.4 not really", 200, "application/pdf");
  });
  server_.on("GET", "/docs/report", [](const RecordedRequest&) {
    return TestResponse::text("%PDF-1.4 not really", 200, "Application/PDF; charset=binary");
  });
  server_.on("GET", "/missing.png", [](const RecordedRequest&) {
    return TestResponse::text("not found but stored", 404, "image/png");
  });
  server_.on("GET", "/go", [](const RecordedRequest&) { return TestResponse::redirect("/pics/photo"); });
  server_.on("GET", "/pics/photo",
             [png](const RecordedRequest&) { return TestResponse::text(png, 200, "image/png"); });

  struct Case {
    const char* path;
    const char* name;
    const char* stored;
    const char* type;
    const char* final_path;
  };
  const std::vector<Case> cases = {
      {"/", "download.pdf", "original.pdf", "document", "/"},
      {"/docs/report", "report.pdf", "original.pdf", "document", "/docs/report"},
      {"/missing.png", "missing.png", "original.png", "image", "/missing.png"},
      {"/go", "photo.png", "original.png", "image", "/pics/photo"},
  };
  for (const auto& c : cases) {
    auto r = capture(server_.url(c.path), false);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message;
    const Json& m = r->meta;
    EXPECT_EQ(m["title"], c.name) << c.path;
    EXPECT_EQ(m["original_name"], c.name) << c.path;
    EXPECT_EQ(m["type"], c.type) << c.path;
    EXPECT_EQ(m["linked_file"], true) << c.path;
    EXPECT_EQ(m["final_url"], server_.url(c.final_path)) << c.path;
    EXPECT_EQ(bc::file_role(m, "original"), c.stored) << c.path;
    EXPECT_EQ(m["notes"], "my note");
    EXPECT_TRUE(fs::is_regular_file(item(m) / c.stored)) << c.path;
    EXPECT_FALSE(fs::exists(item(m) / "original.download")) << c.path;
    EXPECT_FALSE(m.contains("http_code")) << c.path;
    EXPECT_TRUE(bc::load_meta(root_, m["id"].get<std::string>())) << c.path;
  }
}

}  // namespace
