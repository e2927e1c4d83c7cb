// The HTTP server: start-up, the accept loop, one coroutine per connection, the route
// table, the security checks that every request passes, and the senders of in-memory and
// file answers. This is the one translation unit that includes Beast.

#include "main/server.hpp"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "capture/browser_search.hpp"
#include "main/api_handler.hpp"
#include "main/app_state.hpp"
#include "main/blocking.hpp"
#include "main/capture_mutex.hpp"
#include "main/file_download.hpp"
#include "main/http_request.hpp"
#include "main/pages.hpp"
#include "platform/browser_open.hpp"
#include "platform/env.hpp"
#include "store/config.hpp"
#include "store/items.hpp"
#include "store/version.hpp"

namespace bc {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A connection that sends nothing for this long is closed: between requests, while a
// request head arrives, and during each read of a body or write of an answer.
constexpr std::chrono::seconds IDLE_TIMEOUT{60};
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// The most one sendfile call is asked for, and how much a download sends before it lets
// the other connections of its thread run.
constexpr std::size_t SENDFILE_PIECE = 16 * 1024 * 1024;
constexpr std::uint64_t SENDFILE_YIELD_BYTES = 16 * 1024 * 1024;
// How often a wait for a socket's readiness looks at the socket again (see wait_readable).
constexpr std::chrono::milliseconds RECHECK_TIME{50};
// How long, and how much, a refused request body is read and dropped before closing.
constexpr std::chrono::seconds LINGER_TIME{5};
constexpr std::uint64_t LINGER_BYTES = 256ull * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void print_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// What every connection needs to know about the server.
struct ServerInfo {
  std::shared_ptr<AppState> state;
  // When the configured host is loopback: the Host header values that name this server.
  bool check_host = false;
  std::vector<std::string> allowed_hosts;
  // Otherwise: the names, lower-case and without a port, that a Host header may give
  // besides an IP address (localhost, this machine's name with and without ".local",
  // the configured host). Any other DNS name could be rebound to this server.
  std::vector<std::string> own_names;
  // Requests between their head and their answer; SIGINT or SIGTERM waits for them.
  mutable std::atomic<int> running{0};
  // Set once a stop signal came: connections close after their current answer.
  mutable std::atomic<bool> stopping{false};
};

// Counts one request as running for its lifetime.
class RunningRequest {
 public:
  explicit RunningRequest(std::atomic<int>& count) : count_(count) { ++count_; }
  ~RunningRequest() { --count_; }
  RunningRequest(const RunningRequest&) = delete;
  RunningRequest& operator=(const RunningRequest&) = delete;

 private:
  std::atomic<int>& count_;
};

// How long a stop signal waits for running requests (and their blocking work).
constexpr auto STOP_GRACE = std::chrono::seconds(5);

// The host part of a Host header value, lower-case, without its port; nullopt when the
// value is malformed.
std::optional<std::string> host_name_of(std::string_view value) {
  std::string_view name = value;
  std::string_view rest;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    name = value.substr(0, colon);
    rest = value.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool names_this_server(const ServerInfo& info, std::string_view value) {
  const auto name = host_name_of(value);
  if (!name) return false;
  boost::system::error_code ec;
  if (name->front() == '[') {
    (void)asio::ip::make_address_v6(name->substr(1, name->size() - 2), ec);
    return !ec;
  }
  (void)asio::ip::make_address_v4(*name, ec);
  if (!ec) return true;
  return std::find(info.own_names.begin(), info.own_names.end(), *name) != info.own_names.end();
}

bool is_loopback_host(const std::string& host) {
  if (iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// --- answers ---------------------------------------------------------------------------

HttpAnswer plain(unsigned status, std::string body) {
  HttpAnswer a;
  a.status = status;
  if (!body.empty()) a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(body);
  return a;
}

using Response = std::variant<HttpAnswer, FileAnswer>;

// --- the body of a request, pulled from Beast's parser ---------------------------------

class BeastBodyReader final : public BodyReader {
 public:
  BeastBodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                  http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {
    // A body framed by Content-Length is read straight from the socket into the caller's
    // buffer; only chunked bodies go through Beast's parser, which copies every piece.
    if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) remaining_ = *parser_.content_length();
  }

  // The whole body has been read (the connection may carry another request).
  bool finished() const override { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    co_return co_await read_body(buf, std::nullopt);
  }

  asio::awaitable<Result<std::size_t>> read_some_until(std::span<char> buf,
                                                       std::chrono::steady_clock::time_point patience) override {
    co_return co_await read_body(buf, patience);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until the socket is readable (bytes, their end or an error), at most until
  // `patience` (false then) and IDLE_TIMEOUT (an error then). The runtime reports
  // readiness by edges, and one can pass before the wait is queued: the socket is looked
  // at again every RECHECK_TIME, so a lost edge costs at most that.
  asio::awaitable<Result<bool>> wait_readable(std::optional<Clock::time_point> patience) {
    using namespace asio::experimental::awaitable_operators;
    auto& socket = stream_.socket();
    const auto idle_end = Clock::now() + IDLE_TIMEOUT;
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
      if (buffer_.size() > 0 || socket_ready()) co_return true;
      auto now = Clock::now();
      if (patience && now >= *patience) co_return false;
      if (now >= idle_end) co_return fail(silent_message());
      timer.expires_at(std::min({now + RECHECK_TIME, idle_end, patience.value_or(idle_end)}));
      co_await (socket.async_wait(tcp::socket::wait_read, use_tuple) || timer.async_wait(use_tuple));
    }
  }

  bool socket_ready() {
    char c;
    ssize_t r = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  static std::string silent_message() {
    return "the client sent nothing for " + std::to_string(IDLE_TIMEOUT.count()) + " seconds";
  }

  // A read straight from the socket: at once when bytes are there, else an asynchronous
  // read (which cannot miss them) raced against `patience` and IDLE_TIMEOUT.
  asio::awaitable<Result<std::size_t>> read_socket(std::span<char> buf, std::optional<Clock::time_point> patience) {
    using namespace asio::experimental::awaitable_operators;
    auto& socket = stream_.socket();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    std::size_t n = ec ? 0 : socket.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto idle_end = Clock::now() + IDLE_TIMEOUT;
      bool soft = patience && *patience < idle_end;
      asio::steady_timer timer(socket.get_executor(), soft ? *patience : idle_end);
      auto got = co_await (socket.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple) ||
                           timer.async_wait(use_tuple));
      if (got.index() == 1) {
        if (soft) co_return 0;
        co_return fail(silent_message());
      }
      std::tie(ec, n) = std::get<0>(got);
    }
    if (ec == asio::error::eof) co_return fail("the connection was closed before the whole body arrived");
    if (ec) co_return fail(ec.message());
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> read_body(std::span<char> buf, std::optional<Clock::time_point> patience) {
    if (buf.empty() || finished()) co_return 0;
    if (!continue_sent_) {
      continue_sent_ = true;
      auto expect = parser_.get()[http::field::expect];
      if (iequals(expect, "100-continue")) {
        static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(IDLE_TIMEOUT);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(CONTINUE.data(), CONTINUE.size()), use_tuple);
        if (ec) co_return fail(ec.message());
      }
    }
    if (remaining_) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *remaining_));
      std::size_t n = 0;
      if (buffer_.size() > 0) {
        n = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
        buffer_.consume(n);
      } else {
        auto got = co_await read_socket(buf.first(want), patience);
        if (!got) co_return got;
        n = *got;
      }
      *remaining_ -= n;
      co_return n;
    }
    // Chunked: Beast's parser reads; it is only started once bytes are there.
    auto readable = co_await wait_readable(patience);
    if (!readable) co_return std::unexpected(readable.error());
    if (!*readable) co_return 0;
    for (;;) {
      if (parser_.is_done()) co_return 0;
      parser_.get().body().data = buf.data();
      parser_.get().body().size = buf.size();
      parser_.get().body().more = true;
      stream_.expires_after(IDLE_TIMEOUT);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use_tuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::end_of_stream || ec == asio::error::eof)
        co_return fail("the connection was closed before the whole body arrived");
      if (ec) co_return fail(ec.message());
      std::size_t got = buf.size() - parser_.get().body().size;
      if (got > 0) co_return got;
    }
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::optional<std::uint64_t> remaining_;
  bool continue_sent_ = false;
};

// --- routes ----------------------------------------------------------------------------

enum class Handler { Index, Search, Manage, Item, Trash, Settings, AppJs, AppCss, File, Api };

struct Route {
  std::string_view path;
  bool allows_post;
  Handler handler;
};

// Matched exactly and case-sensitively, in this order.
constexpr Route ROUTES[] = {
    {"/", false, Handler::Index},          {"/index.php", false, Handler::Index},
    {"/search.php", false, Handler::Search}, {"/manage.php", false, Handler::Manage},
    {"/item.php", false, Handler::Item},   {"/trash.php", false, Handler::Trash},
    {"/settings.php", false, Handler::Settings}, {"/app.js", false, Handler::AppJs},
    {"/app.css", false, Handler::AppCss},  {"/file.php", false, Handler::File},
    {"/api.php", true, Handler::Api},
};

// Refuses what a page of another site could make the user's browser send: requests that
// name another host (DNS rebinding) and cross-site POSTs (forged forms).
std::optional<HttpAnswer> refuse_foreign(const ServerInfo& info, const RequestHead& head) {
  auto host = head.header("Host");
  if (info.check_host) {
    bool ok = host && std::any_of(info.allowed_hosts.begin(), info.allowed_hosts.end(),
                                  [&](const std::string& h) { return iequals(h, *host); });
    if (!ok) return plain(403, "Forbidden: this server answers only to its own address.");
  } else if (!host || !names_this_server(info, *host)) {
    return plain(403, "Forbidden: this server answers only to its own address.");
  }
  if (head.method == "POST") {
    if (auto origin = head.header("Origin")) {
      if (!host || !iequals(*origin, "http://" + std::string(*host)))
        return plain(403, "Forbidden: a request from another site.");
    }
    if (auto site = head.header("Sec-Fetch-Site")) {
      if (*site != "same-origin" && *site != "none")
        return plain(403, "Forbidden: a request from another site.");
    }
  }
  return std::nullopt;
}

asio::awaitable<Response> route(const ServerInfo& info, const RequestHead& head, BodyReader& body) {
  if (auto refusal = refuse_foreign(info, head)) co_return std::move(*refusal);
  const Route* found = nullptr;
  for (const Route& r : ROUTES)
    if (r.path == head.path) {
      found = &r;
      break;
    }
  if (!found) co_return plain(404, "");
  bool method_ok = head.method == "GET" || (found->allows_post && head.method == "POST");
  if (!method_ok) {
    HttpAnswer a = plain(405, "");
    a.headers.emplace_back("Allow", found->allows_post ? "GET,POST" : "GET");
    co_return a;
  }
  const AppState& state = *info.state;
  switch (found->handler) {
    case Handler::Index: co_return index_page(state);
    case Handler::Search: co_return search_page(state);
    case Handler::Manage: co_return manage_page(state, head.raw_query);
    case Handler::Item: co_return item_page(state);
    case Handler::Trash: co_return trash_page(state);
    case Handler::Settings: co_return settings_page(state);
    case Handler::AppJs: co_return serve_app_js();
    case Handler::AppCss: co_return serve_app_css();
    case Handler::File: {
      QueryParams query = parse_query(head.raw_query);
      std::optional<std::string> range;
      if (auto r = head.header("Range")) range = std::string(*r);
      FileResponse fr = co_await run_blocking([&] {
        return file_handler(state, query, range ? std::optional<std::string_view>(*range) : std::nullopt);
      });
      if (auto* a = std::get_if<HttpAnswer>(&fr)) co_return std::move(*a);
      co_return std::move(std::get<FileAnswer>(fr));
    }
    case Handler::Api: co_return co_await api_handler(info.state, head, body);
  }
  co_return plain(404, "");
}

// An absolute-form request target ("http://127.0.0.1:8765/api.php?x", RFC 9112 3.2.2)
// split into its authority and the rest of the target, which then reads like an
// origin-form target.
struct AbsoluteTarget {
  std::string_view authority;
  std::string rest;  // starts with "/"
};

// nullopt when `target` is not in absolute form; a refusal when it is, but is not an
// "http" address this server could be named by.
std::optional<std::expected<AbsoluteTarget, HttpAnswer>> split_absolute_target(std::string_view target) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !is_alpha(target.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < target.size() && (is_alpha(target[colon]) || (target[colon] >= '0' && target[colon] <= '9') ||
                                   target[colon] == '+' || target[colon] == '-' || target[colon] == '.'))
    ++colon;
  if (colon == target.size() || target[colon] != ':') return std::nullopt;
  const auto bad = std::unexpected(plain(400, "Bad request"));
  // Only "http": the server speaks no TLS, and another scheme names no resource of it.
  if (!iequals(target.substr(0, colon), "http") || target.substr(colon + 1, 2) != "//") return bad;
  std::string_view after = target.substr(colon + 3);
  std::size_t end = after.find_first_of("/?#");
  if (end == std::string_view::npos) end = after.size();
  AbsoluteTarget out;
  out.authority = after.substr(0, end);
  // A user name and password have no place in an http address (RFC 9110 4.2.4).
  if (out.authority.empty() || out.authority.find('@') != std::string_view::npos) return bad;
  std::string_view rest = after.substr(end);
  if (!rest.starts_with('/')) out.rest = "/";
  out.rest += rest;
  return out;
}

// Requests whose framing or naming is ambiguous (RFC 9112 3.2 and 6.3): two Host
// headers, an absolute-form target that does not name an http address, and a
// Transfer-Encoding whose last coding is not chunked (the body's end cannot be found;
// without this the parser would take the body for the next request).
std::optional<HttpAnswer> framing_refusal(const http::request_parser<http::buffer_body>& parser) {
  const auto& req = parser.get();
  if (req.count(http::field::host) > 1) return plain(400, "Bad request");
  if (req.count(http::field::transfer_encoding) > 0 && !parser.chunked()) return plain(400, "Bad request");
  if (auto absolute = split_absolute_target(req.target()); absolute && !*absolute) return std::move(absolute->error());
  return std::nullopt;
}

// `req` has passed framing_refusal.
RequestHead make_head(const http::request<http::buffer_body>& req) {
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  std::optional<AbsoluteTarget> absolute;
  if (auto split = split_absolute_target(head.target); split && *split) absolute = std::move(**split);
  std::string_view t = absolute ? std::string_view(absolute->rest) : std::string_view(head.target);
  std::size_t hash = t.find('#');
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  std::size_t q = t.find('?');
  head.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) head.raw_query = std::string(t.substr(q + 1));
  for (const auto& f : req) {
    // The authority of an absolute-form target replaces any Host header: it is what the
    // Host checks then judge.
    if (absolute && f.name() == http::field::host) continue;
    head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (absolute) head.headers.emplace_back("Host", std::string(absolute->authority));
  return head;
}

// --- senders ---------------------------------------------------------------------------

asio::awaitable<bool> send_answer(beast::tcp_stream& stream, HttpAnswer answer, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
  for (auto& [k, v] : answer.headers) res.insert(k, v);
  res.body() = std::move(answer.body);
  res.content_length(res.body().size());
  res.keep_alive(keep_alive);
  stream.expires_after(IDLE_TIMEOUT);
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  co_return !ec;
}

// Sends `length` bytes of `fd` from `offset` on with sendfile(2): the bytes go from the
// page cache to the socket without passing through this process. The socket is
// non-blocking; while it is full the coroutine waits for it to drain, and a client that
// takes nothing for IDLE_TIMEOUT is let go.
asio::awaitable<bool> send_file_body(tcp::socket& socket, int fd, std::uint64_t offset, std::uint64_t length) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  asio::steady_timer idle(socket.get_executor());
  auto pos = static_cast<off_t>(offset);
  std::uint64_t left = length;
  std::uint64_t since_yield = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, SENDFILE_PIECE));
    ssize_t n = ::sendfile(socket.native_handle(), fd, &pos, want);
    if (n > 0) {
      last_progress = std::chrono::steady_clock::now();
      left -= static_cast<std::uint64_t>(n);
      since_yield += static_cast<std::uint64_t>(n);
      // A client that reads as fast as we send never makes us wait: let the other
      // connections of this thread have a turn now and then.
      if (since_yield >= SENDFILE_YIELD_BYTES && left > 0) {
        since_yield = 0;
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    // A file that shrank while being sent cannot fill the promised length: end the
    // connection so that the client sees a short answer, not a corrupt next one.
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    since_yield = 0;
    // The wait is cut into RECHECK_TIME slices: a readiness edge that passed before the
    // wait was queued would otherwise go unseen (see wait_readable).
    auto now = std::chrono::steady_clock::now();
    if (now - last_progress >= IDLE_TIMEOUT) co_return false;
    idle.expires_at(std::min(now + RECHECK_TIME, last_progress + IDLE_TIMEOUT));
    auto ready = co_await (socket.async_wait(tcp::socket::wait_write, use_tuple) || idle.async_wait(use_tuple));
    if (ready.index() == 0 && std::get<0>(std::get<0>(ready))) co_return false;
  }
  co_return true;
}

// The head goes through Beast, the body straight from the file.
asio::awaitable<bool> send_file(beast::tcp_stream& stream, FileAnswer answer, bool keep_alive) {
  http::response<http::empty_body> res{static_cast<http::status>(answer.status), 11};
  for (auto& [k, v] : answer.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr{res};
  stream.expires_after(IDLE_TIMEOUT);
  auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
  stream.expires_never();
  if (ec) co_return false;
  co_return co_await send_file_body(stream.socket(), answer.fd.get(), answer.offset, answer.length);
}

// Closing a socket with unread request bytes makes the kernel send a reset, which can
// destroy the answer before the client reads it. So stop sending, then read and drop what
// the client still sends, for a bounded time and amount, before closing.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::vector<char> sink(64 * 1024);
  std::uint64_t dropped = 0;
  auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
  while (dropped < LINGER_BYTES && std::chrono::steady_clock::now() < deadline) {
    stream.expires_at(deadline);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    dropped += n;
  }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const ServerInfo> info) {
  beast::tcp_stream stream(std::move(socket));
  // Holds a request head at most (bodies are read into the handler's own buffers), so an
  // idle or stalled connection keeps no more than that.
  beast::flat_buffer buffer(HEADER_LIMIT);
  try {
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(HEADER_LIMIT);
      stream.expires_after(IDLE_TIMEOUT);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof &&
            ec != beast::error::timeout && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted)
          co_await send_answer(stream, plain(400, "Bad request"), false);
        break;
      }
      if (auto refusal = framing_refusal(parser)) {
        if (co_await send_answer(stream, std::move(*refusal), false)) co_await linger(stream);
        break;
      }
      RunningRequest counted(info->running);
      RequestHead head = make_head(parser.get());
      bool keep_alive = parser.get().keep_alive() && !info->stopping;
      BeastBodyReader body(stream, buffer, parser);
      Response response;
      try {
        response = co_await route(*info, head, body);
      } catch (const std::exception& e) {
        response = plain(500, "Internal server error");
      }
      // A body left unread (a refused or unrouted request) would be taken for the next
      // request: close the connection after this answer instead.
      bool body_unread = !body.finished();
      if (body_unread) keep_alive = false;
      bool sent;
      if (auto* answer = std::get_if<HttpAnswer>(&response))
        sent = co_await send_answer(stream, std::move(*answer), keep_alive);
      else
        sent = co_await send_file(stream, std::move(std::get<FileAnswer>(response)), keep_alive);
      if (sent && body_unread) co_await linger(stream);
      if (!sent || !keep_alive) break;
    }
  } catch (const std::exception&) {
    // One connection's failure never reaches the server.
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// --- start-up --------------------------------------------------------------------------

asio::awaitable<void> open_browser_later(std::string url) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(600));
  co_await timer.async_wait(use_tuple);
  open_in_browser(url);
}

asio::awaitable<void> minimize_console_later() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
  co_await timer.async_wait(use_tuple);
  minimize_console();
}

// Binds to the first address of `host` that accepts the bind. nullopt when none does.
asio::awaitable<std::optional<tcp::acceptor>> bind_listener(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else if (!host.empty()) {
    // The resolver runs the lookup on a thread of its own, off the I/O threads.
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (!rec)
      for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code e;
    acceptor.open(ep.protocol(), e);
    if (e) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), e);
    acceptor.bind(ep, e);
    if (e) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (e) continue;
    co_return std::optional<tcp::acceptor>(std::move(acceptor));
  }
  co_return std::nullopt;
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM || ec == asio::error::interrupted || ec == asio::error::try_again;
}

// Stops accepting at once, then gives running requests up to STOP_GRACE to finish. Files
// are only ever replaced whole, so a request still running after that leaves the old
// file or the new one.
asio::awaitable<void> stop_gracefully(tcp::acceptor& listener, const ServerInfo& info) {
  boost::system::error_code ignored;
  listener.close(ignored);
  info.stopping = true;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
  while (info.running > 0 && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(use_tuple);
  }
}

asio::awaitable<void> server_main(asio::io_context& ioc) {
  std::filesystem::path path = config_path();
  Config config = load_config(path);
  std::string url = "http://" + config.host + ":" + std::to_string(config.port) + "/";

  auto listener = co_await bind_listener(config.host, config.port);
  if (!listener) {
    print_line(stdout, "Bramblecove is already running at " + url + "; opening it.");
    if (config.open_browser) open_in_browser(url);
    co_return;
  }

  items_dir(config.storage);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) (void)save_config(path, config);

  print_line(stdout, "Bramblecove " + std::string(VERSION) + " for Linux");
  print_line(stdout, "  Open:     " + url);
  print_line(stdout, "  Storage:  " + config.storage);
  print_line(stdout, "  Settings: " + path.string());
  if (auto browser = find_browser(config.browser_path))
    print_line(stdout, "  Browser:  " + browser->string());
  else
    print_line(stdout, "  Browser:  none found (pages are captured without screenshots)");
  print_line(stdout, "Close this window to stop Bramblecove.");

  auto info = std::make_shared<ServerInfo>();
  info->check_host = is_loopback_host(config.host);
  std::string port = ":" + std::to_string(config.port);
  info->allowed_hosts = {config.host + port, "127.0.0.1" + port, "localhost" + port, "[::1]" + port};
  if (config.host.find(':') != std::string::npos) info->allowed_hosts.push_back("[" + config.host + "]" + port);
  if (config.port == 80)
    for (std::string h : {config.host, std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]")})
      info->allowed_hosts.push_back(h);
  if (!info->check_host) {
    auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return s;
    };
    info->own_names = {"localhost", lower(config.host)};
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
      info->own_names.push_back(lower(name));
      info->own_names.push_back(lower(name) + ".local");
    }
  }
  bool open_browser = config.open_browser;

  auto state = std::make_shared<AppState>();
  state->config_path = path;
  state->settings = std::move(config);
  state->capture_mutex = std::make_shared<CaptureMutex>();
  info->state = state;

  auto ex = co_await asio::this_coro::executor;
  if (open_browser) asio::co_spawn(ex, open_browser_later(url), asio::detached);
  if (env_lookup("BRAMBLECOVE_NO_MINIMIZE").state == EnvState::Absent)
    asio::co_spawn(ex, minimize_console_later(), asio::detached);

  std::shared_ptr<const ServerInfo> shared_info = info;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Each connection lives on a strand of its own: the stream's time-out timer and its
    // reads and writes must never run at the same time on two threads.
    auto next = co_await (listener->async_accept(asio::make_strand(ioc), use_tuple) || signals.async_wait(use_tuple));
    if (next.index() == 1) {
      if (std::get<0>(std::get<1>(next))) continue;
      co_await stop_gracefully(*listener, *info);
      break;
    }
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      if (is_transient_accept_error(ec)) {
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      print_line(stderr, "Server stopped: " + ec.message());
      break;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto strand = socket.get_executor();
    asio::co_spawn(strand, session(std::move(socket), shared_info), asio::detached);
  }
  ioc.stop();
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

void run_server() {
  // sendfile(2) has no MSG_NOSIGNAL: a client that goes away mid-download must give EPIPE,
  // not end the process. Child processes get the default back before they start.
  std::signal(SIGPIPE, SIG_IGN);
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  asio::co_spawn(ioc, server_main(ioc), [&ioc](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        print_line(stderr, std::string("Server stopped: ") + ex.what());
      }
    }
    ioc.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : workers) t.join();
}

int program_entry() {
  try {
    run_server();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace bc
