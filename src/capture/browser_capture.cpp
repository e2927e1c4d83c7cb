#include "capture/browser_capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "capture/cdp_client.hpp"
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

void sleep_ms(std::uint64_t ms) {
  // Far beyond any real setting, but keeps the conversion to nanoseconds from overflowing.
  constexpr std::uint64_t cap = 1000ull * 60 * 60 * 24 * 365;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, cap)));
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

// The steps that can end the capture; the result keeps whatever was read before.
Result<void> load(BrowserCapture& out, std::string_view address, const std::filesystem::path& browser_path,
                  std::uint32_t width, std::uint64_t page_wait_ms, bool full_page,
                  const std::filesystem::path& item_dir, bool screenshot,
                  const BrowserCaptureLimits& limits) {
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
  auto browser = CdpBrowser::launch(options);
  if (!browser) return std::unexpected(browser.error());
  // A capture reads pages; a link that turns out to be a download must not leave files
  // behind in the user's folders.
  (void)(*browser)->call("Browser.setDownloadBehavior", Json{{"behavior", "deny"}}, "",
                         limits.command_timeout);

  auto opened = CdpTab::open(**browser, "about:blank");
  if (!opened) return std::unexpected(opened.error());
  CdpTab& tab = *opened;
  tab.set_default_timeout(limits.command_timeout);

  (void)tab.set_user_agent(USER_AGENT, ACCEPT_LANGUAGE);

  if (auto r = tab.navigate(address); !r) return r;
  (void)tab.wait_for_navigation();

  sleep_ms(page_wait_ms);
  (void)tab.evaluate(SCROLL_SCRIPT, true);
  sleep_ms(600);

  if (auto u = tab.url(); u && !u->empty()) out.url = std::move(*u);
  if (auto t = tab.title()) out.title = std::move(*t);
  if (auto h = tab.html()) out.html = std::move(*h);
  if (auto t = tab.evaluate(MAIN_TEXT_SCRIPT, false); t && t->is_string()) out.text = t->get<std::string>();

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
  (*browser)->close();
  return {};
}

}  // namespace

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
