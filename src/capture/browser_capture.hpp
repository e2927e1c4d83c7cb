#pragma once
// Loading one web page in a headless browser, the way a person's browser shows it.
//
// browser_capture blocks for the whole load (the page wait, the scrolling, a pause and the
// browser's own start and end): run it on the blocking pool. It may be called from any
// thread; calls are serialised inside, because every capture of this process shares one
// browser profile folder. It never fails as a whole: a problem becomes `note`, and what was
// read before it is kept. The browser process, with every helper process it started, has
// ended when the call returns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

struct BrowserCapture {
  std::string html;  // the serialised document, its doctype first when it has one
  std::string text;  // innerText of the page's main element (article, main, [role=main], body)
  std::string title;
  std::string url;   // where the tab ended up (after redirects); the asked address at first
  std::string note;  // "Browser capture problem: ..." or empty
  std::optional<std::string> screenshot;  // "screenshot.png" in the item folder, when written
};

// Time limits of one capture. The defaults are the ones the program uses; tests shorten
// them to meet a page that never finishes loading without waiting a minute per step.
struct BrowserCaptureLimits {
  std::chrono::milliseconds command_timeout{60000};
  std::chrono::milliseconds idle_timeout{180000};
};

// Loads `address` in the browser at `browser`, with a window `screenshot_width` x 900.
// After the load it waits `page_wait_ms`, scrolls the page down and back up, then reads URL,
// title, HTML and main text. When `screenshot` is set it writes a PNG `screenshot_width`
// wide into `item_dir` as "screenshot.png": 900 pixels tall, or with `full_page` the page's
// height kept within 300..16000.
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
