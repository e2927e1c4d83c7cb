/*
 * Runs browser_capture against a real browser binary and a local test server whose routes, set up
 * once for the whole suite, each provoke one behaviour: redirects, pages that never finish
 * loading, endless scripts, oversized script-built text, dialogs and downloads. Each test gets a
 * fresh output folder in SetUp. TearDown then requires that no child process survives. Because the
 * test program is made a subreaper, leftover browser helpers are re-parented to it and are found
 * by scanning /proc. Screenshot dimensions are checked by reading the PNG header directly.
 */
#include "capture/browser_capture.hpp"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bc {
namespace {

// Every test drives this binary; SetUp fails the test when it is absent.
const fs::path CHROMIUM = "/usr/bin/chromium";
// The exact user-agent header the first request of a capture must carry.
const std::string USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124 Safari/537.36 Bramblecove/1.1";

// Living processes whose parent is this test program. The program is made a subreaper, so
// anything the browser leaves behind is re-parented here and shows up; dead ones are reaped.
std::vector<pid_t> living_children() {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Non-numeric entries such as "self" parse to 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain ')' or spaces, so the state and
    // parent pid are read after the last ')'.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2 || ppid != self) continue;
    // Zombies are reaped without blocking, so they drop out of later scans and are never reported
    // as living.
    if (state == 'Z' || state == 'X') {
      waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    out.push_back(pid);
  }
  closedir(d);
  return out;
}

// True when no process of ours is left; killed helpers get a moment to die.
bool no_browser_left() {
  // Polls up to 50 times, 50 ms apart: about 2.5 seconds in all.
  for (int i = 0; i < 50; ++i) {
    if (living_children().empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct PngSize {
  std::uint32_t width = 0, height = 0;
};

// Needs at least 24 bytes: the 8-byte PNG signature, the 4-byte chunk length, the "IHDR" type,
// then the 4-byte width and height. Returns nullopt for an unreadable file or anything else.
std::optional<PngSize> png_size(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes->compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  // PNG stores the dimensions big-endian.
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  };
  return PngSize{be32(16), be32(20)};
}

// The nav lies outside the article, so it must not reach the captured text, and the 2400-pixel
// filler makes a full-page shot much taller than the viewport.
const char* ARTICLE =
    "<!DOCTYPE html><html><head><title>Quiet harbour</title></head><body style=\"margin:0\">"
    "<nav>Menu entries</nav><article><h1>Boats</h1><p>Boats rest in the harbour.</p></article>"
    "<div style=\"height:2400px\">filler</div></body></html>";

class BrowserCaptureTest : public ::testing::Test {
 protected:
  // Runs once per suite. The subreaper flag and the server are therefore shared by every test in
  // the fixture.
  static void SetUpTestSuite() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    server = std::make_unique<test::TestServer>();
    server->on("GET", "/article", [](auto&) { return test::TestResponse::html(ARTICLE); });
    server->on("GET", "/moved", [](auto&) { return test::TestResponse::redirect("/article"); });
    server->on("GET", "/blank", [](auto&) { return test::TestResponse::html(""); });
    // A script the parser waits for and that never arrives: the load event never fires.
    server->on("GET", "/stuck", [](auto&) {
      return test::TestResponse::html(
          "<!DOCTYPE html><title>Still loading</title><main>Shown before the script</main>"
          "<script src=\"/never.js\"></script>");
    });
    server->on("GET", "/never.js", [](auto&) {
      // The 120-second delay outlasts every timeout these tests set, so the script never arrives
      // during a capture.
      auto r = test::TestResponse::text("", 200, "text/javascript");
      r.delay = 120s;
      return r;
    });
    // Far taller than the 16000-pixel cap the height test expects.
    server->on("GET", "/tall", [](auto&) {
      return test::TestResponse::html(
          "<!DOCTYPE html><body style=\"margin:0\"><div style=\"height:50000px\">"
          "top</div></body>");
    });
    // The page's own Math.max answers the height script: the only way a browser whose
    // viewport is 900 pixels tall reports a page shorter than 300, or no number at all.
    server->on("GET", "/short", [](auto&) {
      return test::TestResponse::html("<!DOCTYPE html><script>Math.max=()=>123.5</script><p>tiny</p>");
    });
    server->on("GET", "/not-a-number", [](auto&) {
      return test::TestResponse::html("<!DOCTYPE html><script>Math.max=()=>'tall'</script><p>odd</p>");
    });
    // This page blocks its thread from the start, while the next one blocks only after 100 ms, so
    // load may already have finished.
    server->on("GET", "/busy", [](auto&) {
      return test::TestResponse::html(
          "<!DOCTYPE html><title>Busy</title><main>x</main><script>for(;;){}</script>");
    });
    server->on("GET", "/busy-later", [](auto&) {
      return test::TestResponse::html(
          "<!DOCTYPE html><title>Busy later</title><main>x</main>"
          "<script>setTimeout(() => { while (true) {} }, 100)</script>");
    });
    // Pages whose script builds more text than their source holds: 1.2 million two-byte
    // characters (past a cap of 1 MiB in UTF-8, within it in code units), or 0.45 million.
    for (const auto& [path, count] : {std::pair{"/built-large", 600000}, std::pair{"/built-under", 450000}}) {
      // Each repetition adds two UTF-8 bytes but one code unit: 600000 give 1,200,000 bytes, past
      // 1,048,576, and 450000 give 900,000, which the under-cap test checks against.
      const std::string page =
          "<!DOCTYPE html><title>Built by its script</title><main id=m></main><script>"
          "document.getElementById('m').textContent='\xC3\xA9'.repeat(" +
          std::to_string(count) + ")</script>";
      // The page is captured by value, so it outlives this loop iteration.
      server->on("GET", path, [page](auto&) { return test::TestResponse::html(page); });
    }
    server->on("GET", "/alerting", [](auto&) {
      return test::TestResponse::html(
          "<!DOCTYPE html><title>Asks first</title><main>Behind a dialog</main>"
          "<script>alert('hello');confirm('sure?');</script>");
    });
    server->on("GET", "/download", [](auto&) {
      // The attachment disposition makes the browser treat the response as a download.
      auto r = test::TestResponse::text("file body", 200, "application/octet-stream");
      r.headers.push_back({"Content-Disposition", "attachment; filename=\"fetched.bin\""});
      return r;
    });
  }
  static void TearDownTestSuite() {
    server.reset();
    // Kept between captures by design; a test run tidies its own away.
    fs::remove_all(browser_profile_dir());
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(CHROMIUM)) << "Debian's chromium is needed";
    char tmpl[] = "/tmp/bc-browser-capture-XXXXXX";
    // mkdtemp fills in the template in place, and the result becomes the folder each capture
    // writes into.
    item = mkdtemp(tmpl);
  }
  void TearDown() override {
    // Checked before the folder is removed, so a browser still writing there shows up as a failure
    // here.
    EXPECT_TRUE(no_browser_left()) << "a browser process was left running";
    fs::remove_all(item);
  }

  BrowserCapture capture(const std::string& address, std::uint32_t width, bool full_page, bool screenshot,
                         BrowserCaptureLimits limits = {}) {
    // The browser path and the per-test folder are fixed, so tests name only the address, width
    // and flags.
    return browser_capture(address, CHROMIUM, width, 0, full_page, item, screenshot, limits);
  }

  // Shared by all tests and created in SetUpTestSuite.
  static inline std::unique_ptr<test::TestServer> server;
  fs::path item;
};

TEST_F(BrowserCaptureTest, ArticleWithFullPageScreenshot) {
  // Cleared so the first recorded request belongs to this capture.
  server->clear_requests();
  const auto r = capture(server->url("/article"), 640, true, true);
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.url, server->url("/article"));
  EXPECT_EQ(r.title, "Quiet harbour");
  // rfind at position 0 checks that the HTML starts with this prefix.
  EXPECT_EQ(r.html.rfind("<!DOCTYPE html><html><head><title>Quiet harbour</title>", 0), 0u) << r.html;
  EXPECT_NE(r.html.find("Boats rest in the harbour."), std::string::npos);
  // The article's text only: the menu outside it is not the page's main text.
  EXPECT_EQ(r.text, "Boats\n\nBoats rest in the harbour.");
  // The screenshot name is relative to the output folder.
  ASSERT_EQ(r.screenshot, std::optional<std::string>("screenshot.png"));
  const auto size = png_size(item / "screenshot.png");
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 640u);
  // Full page: the 2400-pixel filler plus the heading and paragraph, within a 200-pixel margin.
  EXPECT_GT(size->height, 2400u);
  EXPECT_LT(size->height, 2600u);

  // The browser presented the program's user agent and language.
  auto seen = server->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().path, "/article");
  EXPECT_EQ(seen.front().header("user-agent"), USER_AGENT);
  EXPECT_EQ(seen.front().header("accept-language"), "en-US");
}

TEST_F(BrowserCaptureTest, RedirectIsFollowedAndViewportClipWithoutFullPage) {
  // r.url is the address after the redirect, and without a full page the shot is exactly the
  // 900-pixel viewport.
  const auto r = capture(server->url("/moved"), 500, false, true);
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.url, server->url("/article"));
  EXPECT_EQ(r.title, "Quiet harbour");
  const auto size = png_size(item / "screenshot.png");
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 500u);
  EXPECT_EQ(size->height, 900u);
}

TEST_F(BrowserCaptureTest, PageHeightIsClampedOrFallsBack) {
  const struct {
    const char* path;
    std::uint32_t height;
  } cases[] = {{"/tall", 16000}, {"/short", 300}, {"/not-a-number", 900}};
  for (const auto& c : cases) {
    const auto r = capture(server->url(c.path), 320, true, true);
    EXPECT_EQ(r.note, "") << c.path;
    const auto size = png_size(item / "screenshot.png");
    ASSERT_TRUE(size.has_value()) << c.path;
    EXPECT_EQ(size->width, 320u) << c.path;
    EXPECT_EQ(size->height, c.height) << c.path;
    // Removed so the next case cannot pass on the previous case's file.
    fs::remove(item / "screenshot.png");
  }
}

TEST_F(BrowserCaptureTest, WithoutScreenshotFlagNothingIsWritten) {
  // The empty page, read without a screenshot, must leave the output folder empty.
  const auto r = capture(server->url("/blank"), 800, true, false);
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.url, server->url("/blank"));
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.text, "");
  // No doctype on an empty document: the browser's own skeleton only.
  EXPECT_EQ(r.html, "<html><head></head><body></body></html>");
  EXPECT_EQ(r.screenshot, std::nullopt);
  EXPECT_TRUE(fs::is_empty(item));
}

TEST_F(BrowserCaptureTest, NotFoundPageIsStillLoaded) {
  // The test server answers unknown paths with "Not found". A 404 page is captured like any other,
  // with no note.
  const auto r = capture(server->url("/nothing-here"), 800, false, false);
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.url, server->url("/nothing-here"));
  EXPECT_EQ(r.text, "Not found");
  EXPECT_NE(r.html.find("Not found"), std::string::npos);
}

TEST_F(BrowserCaptureTest, PageThatNeverFinishesLoadingIsReadAnyway) {
  // The 3-second command timeout lets the capture give up waiting for load and read what the
  // parser has already shown.
  BrowserCaptureLimits limits;
  limits.command_timeout = 3s;
  const auto start = std::chrono::steady_clock::now();
  const auto r = capture(server->url("/stuck"), 800, false, true, limits);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.title, "Still loading");
  EXPECT_EQ(r.text, "Shown before the script");
  EXPECT_TRUE(png_size(item / "screenshot.png").has_value());
}

TEST_F(BrowserCaptureTest, PageWhoseScriptNeverEndsIsGivenUpAtTheDeadline) {
  // The page's own thread never comes back: every script would wait out its time-out in
  // turn. The capture ends at its deadline with a note and the requested address, and the
  // spinning renderer is ended with the browser (checked on tear-down).
  BrowserCaptureLimits limits;
  limits.command_timeout = 2s;
  limits.allowance = 4s;
  // With the extra milliseconds taken away, these limits leave 8 seconds, the figure the note and
  // the timing checks below use; the default limits leave 150 seconds.
  EXPECT_EQ(browser_capture_deadline(limits, 1500), 9500ms);
  EXPECT_EQ(browser_capture_deadline(BrowserCaptureLimits{}, 2500), 152500ms);
  for (const char* path : {"/busy", "/busy-later"}) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = capture(server->url(path), 800, false, true, limits);
    const auto took = std::chrono::steady_clock::now() - start;
    // The capture must end near the 8-second deadline: no earlier than 7.5 seconds and no later
    // than 11.
    EXPECT_LT(took, 8s + 3s) << path;
    EXPECT_GT(took, 8s - 500ms) << path;
    EXPECT_EQ(r.note, "Browser capture problem: The page was not read within 8 seconds.") << path;
    // On timeout the requested address is kept, and nothing read is returned.
    EXPECT_EQ(r.url, server->url(path));
    EXPECT_EQ(r.html, "") << path;
    EXPECT_EQ(r.text, "") << path;
    EXPECT_EQ(r.screenshot, std::nullopt) << path;
    EXPECT_TRUE(no_browser_left()) << path;
  }
}

TEST_F(BrowserCaptureTest, PagePastTheCapKeepsNeitherHtmlNorText) {
  BrowserCaptureLimits limits;
  // A 1 MiB cap: past it, both html and text come back empty and too_large is set, while the title
  // is still read.
  limits.max_page_bytes = 1u << 20;
  const struct {
    const char* path;
    bool too_large;
  } cases[] = {{"/built-large", true}, {"/built-under", false}};
  for (const auto& c : cases) {
    const auto r = capture(server->url(c.path), 800, false, false, limits);
    EXPECT_EQ(r.note, "") << c.path;
    EXPECT_EQ(r.too_large, c.too_large) << c.path;
    EXPECT_EQ(r.title, "Built by its script") << c.path;
    EXPECT_EQ(r.html.empty(), c.too_large) << c.path;
    EXPECT_EQ(r.text.empty(), c.too_large) << c.path;
    if (!c.too_large) {
      EXPECT_GT(r.html.size(), 900000u) << c.path;
      // The kept HTML stays within the cap in bytes.
      EXPECT_LE(r.html.size(), limits.max_page_bytes) << c.path;
    }
  }
}

TEST_F(BrowserCaptureTest, DialogsAreDismissed) {
  BrowserCaptureLimits limits;
  // A dialog left open would block the page's scripts, so reading title and text within 5 seconds
  // shows both dialogs were dismissed.
  limits.command_timeout = 5s;
  const auto r = capture(server->url("/alerting"), 800, false, false, limits);
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.title, "Asks first");
  EXPECT_EQ(r.text, "Behind a dialog");
}

TEST_F(BrowserCaptureTest, DownloadIsRefusedAndLeavesNoFile) {
  const char* home = getenv("HOME");
  const std::string saved = home ? home : "";
  // HOME points into the test folder, so any download would land where the check below looks. The
  // old value, or its absence, is restored right after the capture.
  setenv("HOME", item.c_str(), 1);
  const auto r = capture(server->url("/download"), 800, false, false);
  if (home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  // The refused download surfaces as a network error note, and nothing is read.
  EXPECT_EQ(r.note.rfind("Browser capture problem: net::ERR_", 0), 0u) << r.note;
  EXPECT_EQ(r.html, "");
  // Gives a late download time to appear before the folder is scanned.
  std::this_thread::sleep_for(500ms);
  for (const auto& e : fs::recursive_directory_iterator(item))
    EXPECT_EQ(e.path().filename().string().find("fetched"), std::string::npos) << e.path();
}

TEST_F(BrowserCaptureTest, FailuresBecomeNotesAndKeepWhatWasRead) {
  // A port nobody listens on: bind one, note it, close it.
  std::string refused;
  {
    // The server closes its port when it goes out of scope, leaving an address that refuses
    // connections.
    test::TestServer gone;
    refused = gone.url("/page");
  }
  const fs::path not_a_browser = item / "not-a-browser";
  // A script that exits at once, so the process starts but never serves as a browser.
  write_file(not_a_browser, "#!/bin/sh\nexit 0\n").value();
  chmod(not_a_browser.c_str(), 0755);

  const struct {
    std::string address;
    fs::path browser;
    fs::path folder;
    const char* note_start;
    bool title_kept;
  } cases[] = {
      {refused, CHROMIUM, item, "Browser capture problem: net::ERR_CONNECTION_REFUSED", false},
      {server->url("/article"), item / "no-such-browser", item, "Browser capture problem: ", false},
      {server->url("/article"), not_a_browser, item, "Browser capture problem: The browser did not start",
       false},
      // The screenshot cannot be written: what was read before stays.
      {server->url("/article"), CHROMIUM, item / "missing-folder", "Browser capture problem: ", true},
  };
  for (const auto& c : cases) {
    // Called directly to vary the browser and folder, with the default limits.
    const auto r = browser_capture(c.address, c.browser, 400, 0, false, c.folder, true);
    EXPECT_EQ(r.note.rfind(c.note_start, 0), 0u) << r.note;
    // Every note must carry some detail beyond the common prefix.
    EXPECT_GT(r.note.size(), std::string_view("Browser capture problem: ").size()) << r.note;
    EXPECT_EQ(r.screenshot, std::nullopt) << c.address;
    if (c.title_kept) {
      EXPECT_EQ(r.title, "Quiet harbour");
      EXPECT_EQ(r.text, "Boats\n\nBoats rest in the harbour.");
      EXPECT_FALSE(r.html.empty());
    } else {
      EXPECT_EQ(r.url, c.address);
      EXPECT_EQ(r.title, "");
      EXPECT_EQ(r.html, "");
    }
    // Even failed starts must leave no process behind.
    EXPECT_TRUE(no_browser_left()) << c.address;
  }
  EXPECT_FALSE(fs::exists(item / "screenshot.png"));
}

TEST_F(BrowserCaptureTest, CallsFromTwoThreadsAtOnceBothSucceed) {
  BrowserCapture results[2];
  // Both captures run at once and may share the one per-process profile folder, yet each must
  // succeed on its own.
  std::thread other([&] { results[1] = capture(server->url("/moved"), 400, false, false); });
  results[0] = capture(server->url("/article"), 400, false, false);
  other.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(r.url, server->url("/article"));
    EXPECT_EQ(r.title, "Quiet harbour");
  }
}

TEST_F(BrowserCaptureTest, ProfileFolderMustBeOurOwnFolder) {
  const fs::path profile = browser_profile_dir();
  // A symlinked profile folder is refused, and its target stays untouched.
  fs::remove_all(profile);
  const fs::path elsewhere = item / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, profile);
  const auto linked = capture(server->url("/article"), 400, false, false);
  fs::remove(profile);
  EXPECT_EQ(linked.note.rfind("Browser capture problem: The browser profile folder ", 0), 0u) << linked.note;
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Missing: made for this user alone, and used.
  const auto fresh = capture(server->url("/article"), 400, false, false);
  EXPECT_EQ(fresh.note, "");
  EXPECT_EQ(fresh.title, "Quiet harbour");
  struct stat st {};
  // lstat examines the path itself, so a symlink left at the profile path would fail the directory
  // check.
  ASSERT_EQ(lstat(profile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The recreated folder is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(BrowserProfile, OneFolderPerProcessInTheTemporaryFolder) {
  // The folder name carries the process id, and the folder sits directly in the temporary folder.
  EXPECT_EQ(browser_profile_dir().filename().string(), "bramblecove-browser-" + std::to_string(getpid()));
  EXPECT_EQ(browser_profile_dir().parent_path(), temp_dir());
}

}  // namespace
}  // namespace bc
