// The time of one headless browser capture of a local page against Debian's chromium
// taking the same screenshot on its own, measured in the same run.
//
//   browser_bench [RUNS] [BROWSER]     RUNS defaults to 7, BROWSER to /usr/bin/chromium
//
// The capture's fixed waits (the 600 ms pause and the scrolling script's 120 ms step on a
// page shorter than one step) are taken off its time; the page wait is 0. Both sides load
// the same file:// page, 1280 x 900, one PNG each, a fresh browser process each time.
// Figures are medians.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/browser_capture.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr double FIXED_WAITS_MS = 600 + 120;

const char* PAGE =
    "<!DOCTYPE html><html><head><title>Bench page</title><style>body{font:16px sans-serif;margin:2em}"
    "</style></head><body><article><h1>A local page</h1><p>Some text in a paragraph, enough to lay out "
    "and paint a few lines.</p><ul><li>one</li><li>two</li><li>three</li></ul></article></body></html>";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path browser = argc > 2 ? argv[2] : "/usr/bin/chromium";

  char tmpl[] = "/tmp/bc-browser-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path page = dir / "page.html";
  if (!bc::write_file(page, PAGE)) return 1;
  const std::string address = "file://" + page.string();

  std::vector<double> ours, reference;
  for (int i = 0; i < runs; ++i) {
    // Alternate the order so that neither side always meets a warm or cold disk cache first.
    for (int side = 0; side < 2; ++side) {
      if ((side + i) % 2 == 0) {
        const fs::path item = dir / ("item" + std::to_string(i));
        fs::create_directories(item);
        const auto t0 = clock_type::now();
        const auto r = bc::browser_capture(address, browser, 1280, 0, false, item, true);
        const double ms = ms_since(t0);
        if (!r.note.empty() || !r.screenshot) {
          std::fprintf(stderr, "capture failed: %s\n", r.note.c_str());
          return 1;
        }
        ours.push_back(ms - FIXED_WAITS_MS);
      } else {
        bc::ProcessSpec spec;
        spec.argv = {browser.string(), "--headless", "--user-data-dir=" + (dir / "ref-profile").string(),
                     "--window-size=1280,900",
                     "--screenshot=" + (dir / ("ref" + std::to_string(i) + ".png")).string()};
        if (geteuid() == 0) spec.argv.push_back("--no-sandbox");
        spec.argv.push_back(address);
        spec.timeout = std::chrono::seconds(60);
        const auto t0 = clock_type::now();
        const auto r = bc::run_process(spec);
        const double ms = ms_since(t0);
        if (!r || !r->success() || !fs::exists(dir / ("ref" + std::to_string(i) + ".png"))) {
          std::fprintf(stderr, "reference screenshot failed\n");
          return 1;
        }
        reference.push_back(ms);
      }
    }
  }

  const double a = median(ours), b = median(reference);
  std::printf("runs: %d\n", runs);
  std::printf("browser_capture minus fixed waits (%.0f ms): median %.0f ms\n", FIXED_WAITS_MS, a);
  std::printf("chromium --headless --screenshot:          median %.0f ms\n", b);
  std::printf("ratio capture / reference: %.2f\n", b > 0 ? a / b : 0.0);
  fs::remove_all(dir);
  fs::remove_all(bc::browser_profile_dir());
  return 0;
}
