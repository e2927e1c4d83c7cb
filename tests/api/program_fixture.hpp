#pragma once
// Starting the real program for API tests, and a small raw HTTP/1.1 client.
//
// Program::start() makes a temporary folder with HOME, XDG_CONFIG_HOME (holding
// Bramblecove/config.json with a free loopback port, open_browser false and a storage
// folder inside the temporary folder), starts $BC_PROGRAM there and waits for its banner.
// The program is killed and the folder removed when the Program is destroyed.
//
// The client speaks over raw sockets so that tests can send exactly the bytes they want
// (headers as given, bodies split into pieces at chosen places, with pauses between).
//
// Example:
//   auto p = bc::test::Program::start();
//   auto r = bc::test::http_get(p->port, "/api.php?action=list");
//   EXPECT_EQ(r.status, 200);
//   auto j = r.json();                       // nlohmann ordered_json
//   auto up = bc::test::http_raw(p->port, request_bytes, {100, 7, 4096});  // chunks

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "text/json.hpp"

namespace bc::test {

namespace fs = std::filesystem;

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline fs::path make_temp_dir(std::string_view prefix) {
  for (;;) {
    fs::path p = fs::temp_directory_path() / (std::string(prefix) + std::to_string(random_u32()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
  }
}

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after this answer

  // The first header of that name (case-insensitive); "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          }))
        return v;
    return "";
  }
  bool has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          }))
        return true;
    return false;
  }
  Json json() const {
    auto j = parse_json(body);
    EXPECT_TRUE(j.has_value()) << "not JSON: " << body.substr(0, 300);
    return j.value_or(Json());
  }
};

// One connection to 127.0.0.1:port. Reads answers framed by Content-Length.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; status 0 when none came within `timeout`. The default is generous:
  // one upload of every file kind runs ffmpeg and the PDF helper, and the sanitizer build
  // runs every test at once.
  HttpReply read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    HttpReply r;
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeout)) return r;
    std::string_view head = std::string_view(buf_).substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (status_line.size() >= 12) r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
      pos = e + 2;
    }
    buf_.erase(0, head_end + 4);
    std::size_t length = 0;
    if (r.has_header("Content-Length")) length = std::stoull(r.header("Content-Length"));
    while (buf_.size() < length)
      if (!fill(timeout)) break;
    r.body = buf_.substr(0, std::min(length, buf_.size()));
    buf_.erase(0, r.body.size());
    r.closed = r.header("Connection") == "close";
    return r;
  }

  // Ends the sending side: the server sees the end of the stream, answers can still come.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // True when the server has closed the connection (reads end) within `timeout`.
  bool closed_by_server(std::chrono::milliseconds timeout) {
    while (fill(timeout)) {}
    return eof_;
  }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Sends `request` (in pieces of the given sizes, the rest at once, with a short pause
// between pieces so that they arrive as separate reads) and reads one answer.
inline HttpReply http_raw(std::uint16_t port, std::string_view request,
                          const std::vector<std::size_t>& pieces = {}) {
  Connection c(port);
  // A program that is not there answers status 0, which every caller checks; a test that
  // kills the program mid-request depends on this being no failure of its own.
  if (!c.ok()) return HttpReply{};
  std::size_t pos = 0;
  for (std::size_t n : pieces) {
    if (pos >= request.size()) break;
    n = std::min(n, request.size() - pos);
    c.send(request.substr(pos, n));
    pos += n;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  c.send(request.substr(pos));
  return c.read_reply();
}

inline std::string request_text(std::string_view method, std::string_view target, std::uint16_t port,
                                std::string_view body = {},
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                bool with_length = true) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers)
    if (k == "Host") has_host = true;
  if (!has_host) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (with_length && (method == "POST" || !body.empty()))
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

inline HttpReply http_get(std::uint16_t port, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return http_raw(port, request_text("GET", target, port, {}, headers));
}

// A POST with an application/x-www-form-urlencoded body.
inline HttpReply http_post(std::uint16_t port, std::string_view target, std::string_view form,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return http_raw(port, request_text("POST", target, port, form, headers));
}

// Percent-encodes everything but unreserved characters.
inline std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

inline std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

struct ProgramOptions {
  // Members merged into the config.json written before start; nullopt writes none.
  std::optional<Json> config = Json::object();
  std::vector<std::string> env;  // extra NAME=value entries
  // A command the program is started under, its arguments before the program's path (for
  // example {"unshare", "--pid", "--fork", "--kill-child"}); kept for start_again.
  std::vector<std::string> wrapper;
};

class Program {
 public:
  fs::path dir;          // the temporary folder (HOME)
  fs::path config_file;  // XDG_CONFIG_HOME/Bramblecove/config.json
  fs::path storage;      // the storage folder named in config.json
  std::uint16_t port = 0;
  std::string banner;  // standard output up to the last banner line
  std::unique_ptr<ChildProcess> child;
  std::vector<std::string> wrapper;  // as ProgramOptions has it

  static std::string program_path() {
    const char* p = std::getenv("BC_PROGRAM");
    return p ? p : "";
  }

  // Starts the program; fails the test (returns null) when it does not come up.
  static std::unique_ptr<Program> start(ProgramOptions options = {}) {
    auto p = std::make_unique<Program>();
    p->wrapper = options.wrapper;
    p->dir = make_temp_dir("bc-api-");
    p->storage = p->dir / "archive";
    p->config_file = p->dir / "config" / "Bramblecove" / "config.json";
    // The free port may be taken between free_port() and the program's bind (by another
    // test's program, or as the local port of some connection): the program then says it
    // is already running, and another port is tried.
    for (int attempt = 1;; ++attempt) {
      p->port = free_port();
      bool own_port = true;
      if (options.config) {
        Json c = Json::object();
        c["storage"] = p->storage.string();
        c["host"] = "127.0.0.1";
        c["port"] = p->port;
        c["open_browser"] = false;
        for (auto& [k, v] : options.config->items()) c[k] = v;
        if (c.contains("port") && c["port"].is_number()) {
          own_port = c["port"].get<std::uint16_t>() == p->port;
          p->port = c["port"].get<std::uint16_t>();
        }
        fs::create_directories(p->config_file.parent_path());
        (void)write_file(p->config_file, dump_pretty(c));
        if (c.contains("storage") && c["storage"].is_string()) p->storage = c["storage"].get<std::string>();
      }
      const bool retry = own_port && options.config && attempt < 5;
      if (p->launch(options.env, "Close this window to stop Bramblecove.", !retry)) return p;
      if (!retry || p->banner.find("is already running") == std::string::npos) {
        if (retry) ADD_FAILURE() << "the program did not come up; it printed: " << p->banner;
        return nullptr;
      }
      p->child.reset();
      p->banner.clear();
    }
  }

  // Starts one more copy with the same environment and returns what it printed and its
  // exit status (it must end by itself within `timeout`).
  std::pair<std::string, std::optional<int>> run_again(
      std::chrono::seconds timeout = std::chrono::seconds(20)) {
    ProcessSpec spec = spec_for({});
    spec.timeout = std::chrono::milliseconds(timeout);
    auto r = run_process(spec);
    if (!r) return {"", std::nullopt};
    return {r->out, r->exit_code};
  }

  // Starts the program again in the same folders, for example after it was killed; `env`
  // as start() was given it. Fails the test (returns false) when it does not come up.
  bool start_again(const std::vector<std::string>& env) {
    child.reset();
    banner.clear();
    return launch(env, "Close this window to stop Bramblecove.");
  }

  ~Program() {
    child.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  ProcessSpec spec_for(const std::vector<std::string>& extra_env) const {
    ProcessSpec spec;
    spec.argv = wrapper;
    spec.argv.push_back(program_path());
    spec.capture_stdout = true;
    spec.cwd = dir;
    spec.env_overrides = {"HOME=" + dir.string(),      "XDG_CONFIG_HOME=" + (dir / "config").string(),
                          "BRAMBLECOVE_NO_MINIMIZE=1", "ANTHROPIC_API_KEY=",
                          "DEEPGRAM_API_KEY=",         "OPENAI_API_KEY="};
    for (const auto& e : extra_env) spec.env_overrides.push_back(e);
    return spec;
  }

 private:
  // Starts the program and waits for `ready_line`; false when it does not come up, the
  // test failed as well unless `report` is false.
  bool launch(const std::vector<std::string>& env, std::string_view ready_line, bool report = true) {
    if (program_path().empty()) {
      ADD_FAILURE() << "BC_PROGRAM is not set";
      return false;
    }
    fs::path beside = fs::path(program_path()).parent_path() / "config.json";
    if (fs::exists(beside)) {
      ADD_FAILURE() << beside << " exists: the program would use it instead of the test's settings";
      return false;
    }
    auto c = ChildProcess::spawn(spec_for(env));
    if (!c) {
      ADD_FAILURE() << "cannot start " << program_path() << ": " << c.error().message;
      return false;
    }
    child = std::make_unique<ChildProcess>(std::move(*c));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pf{child->stdout_fd(), POLLIN, 0};
      if (::poll(&pf, 1, 200) > 0) {
        char tmp[4096];
        ssize_t n = ::read(child->stdout_fd(), tmp, sizeof tmp);
        if (n <= 0) break;
        banner.append(tmp, static_cast<std::size_t>(n));
        if (banner.find(ready_line) != std::string::npos) return true;
      }
    }
    if (report) ADD_FAILURE() << "the program did not come up; it printed: " << banner;
    return false;
  }
};

}  // namespace bc::test
