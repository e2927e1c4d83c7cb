#pragma once
// Loading one web page in a headless browser, the way a person's browser shows it.
//
// browser_capture blocks for the whole load (the page wait, the scrolling, a pause and the
// browser's own start and end): run it on the blocking pool. It may be called from any
// thread; calls are serialised inside, because every capture of this process shares one
// browser profile folder. It never fails as a whole: a problem becomes `note`, and what was
// read before it is kept. The browser process, with every helper process it started, has
// ended when the call returns, also when the capture ran out of time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

// Bytes a page may have, as the browser hands it back or as a plain download brings it in.
inline constexpr std::uint64_t PAGE_MAX_BYTES = 50ull << 20;

struct BrowserCapture {
  std::string html;  // the serialised document, its doctype first when it has one
  std::string text;  // innerText of the page's main element (article, main, [role=main], body)
  std::string title;
  std::string url;   // where the tab ended up (after redirects); the asked address at first
  std::string note;  // "Browser capture problem: ..." or empty
  std::optional<std::string> screenshot;  // "screenshot.png" in the item folder, when written
  // The page's HTML or its text was longer than the page cap: neither is kept.
  bool too_large = false;
};

// Limits of one capture. The defaults are the ones the program uses; tests shorten them
// to meet a page that never finishes loading without waiting a minute per step.
struct BrowserCaptureLimits {
  std::chrono::milliseconds command_timeout{60000};
  std::chrono::milliseconds idle_timeout{180000};
  // The capture's time beyond its page wait and a command time-out each for the
  // navigation and its load event (the two waits a slow but honest page may use up whole):
  // the browser's start, about 3 s of scrolling, the 600 ms pause, the reads and a
  // full-page screenshot, each a few seconds at most on a busy machine. With the defaults
  // a capture ends at the latest 150 s after its page wait; a page that keeps the browser
  // busy for longer (a script that never yields) is read no further.
  std::chrono::milliseconds allowance{30000};
  // The most bytes of HTML, and of text, kept from the page.
  std::uint64_t max_page_bytes = PAGE_MAX_BYTES;
};

// The limits the program's captures use: the defaults, but when the environment variable
// BRAMBLECOVE_BROWSER_TIMEOUT_MS holds a decimal number of milliseconds (1000 at least),
// that is the command time-out and half of it the allowance, in the defaults' proportion.
// Tests of the whole program shorten it so that a page which never answers is given up in
// seconds.
BrowserCaptureLimits program_browser_limits();

// How long one capture may take in all, from the browser's start to its end: the page
// wait, twice the command time-out, and the allowance.
std::chrono::milliseconds browser_capture_deadline(const BrowserCaptureLimits& limits,
                                                   std::uint64_t page_wait_ms);

// Loads `address` in the browser at `browser`, with a window `screenshot_width` x 900.
// After the load it waits `page_wait_ms`, scrolls the page down and back up, then reads URL,
// title, HTML and main text (each of the last two up to the page cap; past it neither is
// kept and `too_large` is set). When `screenshot` is set it writes a PNG `screenshot_width`
// wide into `item_dir` as "screenshot.png": 900 pixels tall, or with `full_page` the page's
// height kept within 300..16000. When browser_capture_deadline passes, the browser is
// killed at once and the result keeps what was read before, with a note.
BrowserCapture browser_capture(std::string_view address, const std::filesystem::path& browser,
                               std::uint32_t screenshot_width, std::uint64_t page_wait_ms, bool full_page,
                               const std::filesystem::path& item_dir, bool screenshot);

BrowserCapture browser_capture(std::string_view address, const std::filesystem::path& browser,
                               std::uint32_t screenshot_width, std::uint64_t page_wait_ms, bool full_page,
                               const std::filesystem::path& item_dir, bool screenshot,
                               const BrowserCaptureLimits& limits);

// The profile folder every capture of this process uses: bramblecove-browser-<pid> in the
// temporary folder. The browser creates it; it is kept.
std::filesystem::path browser_profile_dir();

}  // namespace bc
