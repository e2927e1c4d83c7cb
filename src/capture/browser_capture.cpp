#include "capture/browser_capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <thread>

#include "capture/cdp_client.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "text/base64.hpp"
#include "net/http_client.hpp"  // USER_AGENT: the browser presents the same one

namespace bc {
namespace {

constexpr std::string_view ACCEPT_LANGUAGE = "en-US";
constexpr std::uint32_t WINDOW_HEIGHT = 900;

constexpr std::string_view SCROLL_SCRIPT =
    "(async()=>{for(let y=0;y<document.body.scrollHeight&&y<20000;y+=800){window.scrollTo(0,y);"
    "await new Promise(r=>setTimeout(r,120));}window.scrollTo(0,0);return 1})()";
constexpr std::string_view MAIN_TEXT_SCRIPT =
    "(()=>{const n=document.querySelector('article, main, [role=main]')||document.body;"
    "return n?n.innerText:''})()";
constexpr std::string_view PAGE_HEIGHT_SCRIPT =
    "Math.max(document.body.scrollHeight,document.documentElement.scrollHeight)";

constexpr std::string_view SCREENSHOT_FILE = "screenshot.png";

// Guards the browser profile folder: one browser at a time per process, since they would
// all use that one folder.
std::mutex& profile_folder_mutex() {
  static std::mutex m;
  return m;
}

using clock = std::chrono::steady_clock;

// Far beyond any real page wait, but keeps the conversions to nanoseconds from overflowing.
constexpr std::uint64_t MAX_WAIT_MS = 1000ull * 60 * 60 * 24 * 365;

// Sleeps `ms`, but not past `deadline`.
void sleep_ms(std::uint64_t ms, clock::time_point deadline) {
  std::this_thread::sleep_until(
      std::min(clock::now() + std::chrono::milliseconds(std::min(ms, MAX_WAIT_MS)), deadline));
}

std::string out_of_time_message(std::chrono::milliseconds deadline) {
  return "The page was not read within " + std::to_string((deadline.count() + 999) / 1000) + " seconds.";
}

// The profile folder has a name anyone can guess in a folder anyone can write to: a folder
// planted there by another user (or a link to one) would hand that user the browser's
// settings and what it stores. Only a real folder of our own is used.
Result<void> prepare_profile_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST)
    return fail("Could not create the browser profile folder " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail("Could not read the browser profile folder " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail("The browser profile folder " + dir.string() + " is not a folder of this user.");
  return {};
}

// The page's own height may be fractional; it is passed on as it is, within the bounds.
double screenshot_height(CdpTab& tab, bool full_page) {
  if (!full_page) return WINDOW_HEIGHT;
  auto v = tab.evaluate(PAGE_HEIGHT_SCRIPT, false);
  if (!v || !v->is_number()) return WINDOW_HEIGHT;
  const double h = v->get<double>();
  if (std::isnan(h)) return WINDOW_HEIGHT;
  return std::clamp(h, 300.0, 16000.0);
}

// The steps after the browser's start that can end the capture; the result keeps whatever
// was read before.
Result<void> read_page(BrowserCapture& out, CdpBrowser& browser, std::string_view address,
                       std::uint32_t width, std::uint64_t page_wait_ms, bool full_page,
                       const std::filesystem::path& item_dir, bool screenshot,
                       const BrowserCaptureLimits& limits, clock::time_point deadline);

// The browser's start, then read_page; the result keeps whatever was read before.
Result<void> load(BrowserCapture& out, std::string_view address, const std::filesystem::path& browser_path,
                  std::uint32_t width, std::uint64_t page_wait_ms, bool full_page,
                  const std::filesystem::path& item_dir, bool screenshot,
                  const BrowserCaptureLimits& limits) {
  const auto allowed = browser_capture_deadline(limits, page_wait_ms);
  const auto deadline = clock::now() + allowed;
  const std::filesystem::path profile = browser_profile_dir();
  if (auto r = prepare_profile_dir(profile); !r) return r;

  BrowserLaunchOptions options;
  options.program = browser_path;
  options.headless = true;
  options.sandbox = true;
  options.ignore_certificate_errors = false;
  options.window_width = width;
  options.window_height = WINDOW_HEIGHT;
  options.user_data_dir = profile;
  options.idle_timeout = limits.idle_timeout;
  options.start_timeout = std::min(options.start_timeout, allowed);
  auto browser = CdpBrowser::launch(options);
  if (!browser) return std::unexpected(browser.error());
  // Once the time is up every step fails at once, those whose failure is ignored go by,
  // and the capture ends with what it read before, the browser killed at its close.
  (*browser)->set_deadline(deadline);
  auto read = read_page(out, **browser, address, width, page_wait_ms, full_page, item_dir, screenshot, limits,
                        deadline);
  const bool out_of_time = (*browser)->out_of_time();
  (*browser)->close();
  if (out_of_time) return fail(out_of_time_message(allowed));
  return read;
}

Result<void> read_page(BrowserCapture& out, CdpBrowser& browser, std::string_view address,
                       std::uint32_t width, std::uint64_t page_wait_ms, bool full_page,
                       const std::filesystem::path& item_dir, bool screenshot,
                       const BrowserCaptureLimits& limits, clock::time_point deadline) {
  // A capture reads pages; a link that turns out to be a download must not leave files
  // behind in the user's folders.
  (void)browser.call("Browser.setDownloadBehavior", Json{{"behavior", "deny"}}, "", limits.command_timeout);

  auto opened = CdpTab::open(browser, "about:blank");
  if (!opened) return std::unexpected(opened.error());
  CdpTab& tab = *opened;
  tab.set_default_timeout(limits.command_timeout);

  (void)tab.set_user_agent(USER_AGENT, ACCEPT_LANGUAGE);

  if (auto r = tab.navigate(address); !r) return r;
  (void)tab.wait_for_navigation();

  sleep_ms(page_wait_ms, deadline);
  (void)tab.evaluate(SCROLL_SCRIPT, true);
  sleep_ms(600, deadline);

  if (auto u = tab.url(); u && !u->empty()) out.url = std::move(*u);
  if (auto t = tab.title()) out.title = std::move(*t);
  // Past the cap the page is kept as a plain download keeps one that large: not at all.
  if (auto h = tab.html(limits.max_page_bytes)) {
    if (*h)
      out.html = std::move(**h);
    else
      out.too_large = true;
  }
  if (!out.too_large) {
    if (auto t = tab.read_string(MAIN_TEXT_SCRIPT, limits.max_page_bytes)) {
      if (*t)
        out.text = std::move(**t);
      else
        out.too_large = true;
    }
  }
  if (out.too_large) {
    out.html.clear();
    out.text.clear();
  }

  if (screenshot) {
    const double height = screenshot_height(tab, full_page);
    Json params = {
        {"format", "png"},
        {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}},
        {"fromSurface", true},
        {"captureBeyondViewport", true},
    };
    auto shot = tab.call("Page.captureScreenshot", std::move(params));
    if (!shot) return std::unexpected(shot.error());
    const std::string data = value_field_str(*shot, "data");
    if (data.empty()) return fail("The browser sent no screenshot data.");
    auto bytes = base64_decode(data);
    if (!bytes) return fail("The screenshot data is not valid base64.");
    if (auto w = write_file(item_dir / SCREENSHOT_FILE, *bytes); !w) return w;
    out.screenshot = std::string(SCREENSHOT_FILE);
  }

  (void)tab.close();
  return {};
}

}  // namespace

BrowserCaptureLimits program_browser_limits() {
  BrowserCaptureLimits limits;
  if (auto ms = env_get("BRAMBLECOVE_BROWSER_TIMEOUT_MS")) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(ms->data(), ms->data() + ms->size(), v);
    if (ec == std::errc() && end == ms->data() + ms->size() && v >= 1000 && v <= MAX_WAIT_MS) {
      limits.command_timeout = std::chrono::milliseconds(v);
      limits.allowance = limits.command_timeout / 2;
    }
  }
  return limits;
}

std::chrono::milliseconds browser_capture_deadline(const BrowserCaptureLimits& limits,
                                                   std::uint64_t page_wait_ms) {
  const auto wait = std::chrono::milliseconds(std::min(page_wait_ms, MAX_WAIT_MS));
  return wait + 2 * limits.command_timeout + limits.allowance;
}

std::filesystem::path browser_profile_dir() {
  return temp_dir() / ("bramblecove-browser-" + std::to_string(getpid()));
}

BrowserCapture browser_capture(std::string_view address, const std::filesystem::path& browser,
                               std::uint32_t screenshot_width, std::uint64_t page_wait_ms, bool full_page,
                               const std::filesystem::path& item_dir, bool screenshot) {
  return browser_capture(address, browser, screenshot_width, page_wait_ms, full_page, item_dir, screenshot,
                         BrowserCaptureLimits{});
}

BrowserCapture browser_capture(std::string_view address, const std::filesystem::path& browser,
                               std::uint32_t screenshot_width, std::uint64_t page_wait_ms, bool full_page,
                               const std::filesystem::path& item_dir, bool screenshot,
                               const BrowserCaptureLimits& limits) {
  BrowserCapture out;
  out.url = std::string(address);
  std::lock_guard lock(profile_folder_mutex());
  try {
    if (auto r = load(out, address, browser, screenshot_width, page_wait_ms, full_page, item_dir, screenshot,
                      limits);
        !r)
      out.note = "Browser capture problem: " + r.error().message;
  } catch (const std::exception& e) {
    // Only allocation failures and JSON conversions can throw here; either way the
    // browser is already gone (its handle was unwound) and the caller gets a note.
    out.note = std::string("Browser capture problem: ") + e.what();
  }
  return out;
}

}  // namespace bc
