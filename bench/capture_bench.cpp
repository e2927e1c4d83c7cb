// The time of one whole web capture of a local page (capture_url: the probe, the browser
// load with its screenshot, the reading, the files, the thumbnail, the saved item) against
// Debian's chromium taking the same screenshot of the same page on its own, in the same run.
//
//   capture_bench [RUNS] [BROWSER]     RUNS defaults to 7, BROWSER to /usr/bin/chromium
//
// The page is served over HTTP on loopback by a small server of this program. The
// capture's fixed waits (the 600 ms pause after the load and the scrolling script's one
// 120 ms step on a page shorter than a step) are taken off its time; the page wait is 0 and
// no AI step runs. Both sides take one 1280 x 900 PNG with a fresh browser process each
// time. Figures are medians.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/web_capture.hpp"
#include "platform/process.hpp"
#include "config/config.hpp"
#include "store/item_files.hpp"
#include "store/items.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr double FIXED_WAITS_MS = 600 + 120;

const std::string PAGE =
    "<!DOCTYPE html><html lang=\"en\"><head><title>Bench page</title><meta property=\"og:description\" "
    "content=\"A page to capture.\"><style>body{font:16px "
    "sans-serif;margin:2em}</style></head><body><article>"
    "<h1>A local page</h1><p>Some text in a paragraph, enough to lay out and paint a few lines.</p>"
    "<ul><li>one</li><li>two</li><li>three</li></ul></article></body></html>";

// Answers every request on 127.0.0.1 with PAGE and closes the connection.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page"; }

 private:
  void serve() {
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(PAGE.size()) + "\r\nConnection: close\r\n\r\n" + PAGE;
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {}
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);

  char tmpl[] = "/tmp/bc-capture-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path root = bc::items_dir(dir / "archive");
  PageServer server;
  const std::string address = server.url();

  bc::Config config = bc::default_config();
  config.storage = root.string();
  config.browser_path = browser.string();
  config.screenshot_width = 1280;
  config.screenshot_full_page = false;
  config.page_wait_ms = 0;
  bc::ItemStore store;

  std::vector<double> ours, reference;
  for (int i = 0; i < runs; ++i) {
    // Alternate the order so that neither side always meets a warm or cold cache first.
    for (int side = 0; side < 2; ++side) {
      if ((side + i) % 2 == 0) {
        const auto t0 = clock_type::now();
        const auto r = bc::capture_url(store, config, root, address, "", {}, true, false);
        const double ms = ms_since(t0);
        if (!r || r->meta["error"] != "" || bc::file_role(r->meta, "screenshot").empty()) {
          std::fprintf(stderr, "capture failed: %s\n",
                       r ? r->meta["error"].get<std::string>().c_str() : r.error().message.c_str());
          return 1;
        }
        ours.push_back(ms - FIXED_WAITS_MS);
      } else {
        const fs::path png = dir / ("ref" + std::to_string(i) + ".png");
        bc::ProcessSpec spec;
        spec.argv = {browser.string(), "--headless", "--user-data-dir=" + (dir / "ref-profile").string(),
                     "--window-size=1280,900", "--screenshot=" + png.string()};
        if (geteuid() == 0) spec.argv.push_back("--no-sandbox");
        spec.argv.push_back(address);
        spec.timeout = std::chrono::seconds(60);
        const auto t0 = clock_type::now();
        const auto r = bc::run_process(spec);
        const double ms = ms_since(t0);
        if (!r || !r->success() || !fs::exists(png)) {
          std::fprintf(stderr, "reference screenshot failed\n");
          return 1;
        }
        reference.push_back(ms);
      }
    }
  }

  const double a = median(ours), b = median(reference);
  std::printf("runs: %d\n", runs);
  std::printf("capture_url minus fixed waits (%.0f ms): median %.0f ms\n", FIXED_WAITS_MS, a);
  std::printf("chromium --headless --screenshot:      median %.0f ms\n", b);
  std::printf("ratio capture / reference: %.2f\n", b > 0 ? a / b : 0.0);
  fs::remove_all(dir);
  fs::remove_all(bc::browser_profile_dir());
  return 0;
}
