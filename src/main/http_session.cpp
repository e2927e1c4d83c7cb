#include "main/http_session.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/ascii.hpp"

namespace bc {

namespace asio = boost::asio;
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

// --- the body of a request, pulled from Beast's parser ---------------------------------

class BeastBodyReader final : public BodyReader {
 public:
  BeastBodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                  http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {
    // A body framed by Content-Length is read straight from the socket into the caller's
    // buffer; only chunked bodies go through Beast's parser, which copies every piece.
    if (!parser_.is_done() && !parser_.chunked() && parser_.content_length())
      remaining_ = *parser_.content_length();
  }

  // The whole body has been read (the connection may carry another request).
  bool finished() const override { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
    co_return co_await read_body(buf, std::nullopt);
  }

  asio::awaitable<Result<std::size_t>> read_some_until(
      std::span<char> buf, std::chrono::steady_clock::time_point patience) override {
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
  asio::awaitable<Result<std::size_t>> read_socket(std::span<char> buf,
                                                   std::optional<Clock::time_point> patience) {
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

  asio::awaitable<Result<std::size_t>> read_body(std::span<char> buf,
                                                 std::optional<Clock::time_point> patience) {
    if (buf.empty() || finished()) co_return 0;
    if (!continue_sent_) {
      continue_sent_ = true;
      auto expect = parser_.get()[http::field::expect];
      if (iequals(expect, "100-continue")) {
        static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(IDLE_TIMEOUT);
        auto [ec, n] =
            co_await asio::async_write(stream_, asio::buffer(CONTINUE.data(), CONTINUE.size()), use_tuple);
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
  while (colon < target.size() &&
         (is_alpha(target[colon]) || (target[colon] >= '0' && target[colon] <= '9') || target[colon] == '+' ||
          target[colon] == '-' || target[colon] == '.'))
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
  if (auto absolute = split_absolute_target(req.target()); absolute && !*absolute)
    return std::move(absolute->error());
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
asio::awaitable<bool> send_file_body(tcp::socket& socket, int fd, std::uint64_t offset,
                                     std::uint64_t length) {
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
    auto ready =
        co_await (socket.async_wait(tcp::socket::wait_write, use_tuple) || idle.async_wait(use_tuple));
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
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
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

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServerInfo> info) {
  co_await session(std::move(socket), std::move(info));
}

}  // namespace bc
