/*
 * Serves HTTP/1.1 on a loopback socket for tests. The constructor binds a free port and starts an
 * accept thread, which starts one thread per connection running serve_connection. Each connection
 * thread reads requests through a buffered Reader, records each one under mu_, looks up a handler
 * by method and path, and writes the TestResponse, honouring its delays, drop, endless and close
 * flags. Handlers, recorded requests, open sockets, connection threads and the stopping flag all
 * sit behind mu_, and cv_ wakes both request waiters and delayed answers. Ended connection threads
 * are joined by the acceptor on its next accept, and the destructor joins the rest.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "platform/ascii.hpp"

namespace bc::test {
namespace {

// Caps a request's header block, and each chunk-size or trailer line, at 1 MiB; a peer that sends
// more without the delimiter gets its connection closed.
constexpr std::size_t MAX_HEADER_BYTES = 1 << 20;

// True when the comma-separated header value lists `token`, with each item trimmed and compared
// ASCII case-insensitively, so "Keep-Alive, close" contains "close". The loop runs once past the
// last comma, so an empty value is checked as one empty item.
bool contains_token(std::string_view value, std::string_view token) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (iequals(trim_ows(value.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

// Gives the reason phrase for the status line; codes not listed get the word "Status".
const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Sends until all of `data` is written, retrying after signals and partial sends. MSG_NOSIGNAL
// makes a write to a closed peer fail with an error instead of raising SIGPIPE in the test
// process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reads from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Reads more bytes into the buffer; false on end of stream or error.
  bool fill() {
    // Each call appends at most one recv's worth (16 KiB), so callers re-check the buffer after
    // every read.
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  // The text up to (without) `delim`, consumed with it; nullopt at end of stream.
  std::optional<std::string> until(std::string_view delim, std::size_t limit) {
    std::size_t from = 0;
    for (;;) {
      std::size_t at = buf_.find(delim, from);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at);
        buf_.erase(0, at + delim.size());
        return out;
      }
      // This is only checked when no delimiter is buffered, so an over-long head ends the read
      // instead of growing the buffer without bound.
      if (buf_.size() > limit) return std::nullopt;
      // Resumes the search just before the old end, so a delimiter split across two reads is still
      // found: with 6 bytes buffered and a 4-byte delimiter, the next search starts at 3.
      from = buf_.size() >= delim.size() ? buf_.size() - delim.size() + 1 : 0;
      if (!fill()) return std::nullopt;
    }
  }

  // Returns the next `n` bytes, reading until they are buffered; gives nullopt when the stream
  // ends first.
  std::optional<std::string> exactly(std::size_t n) {
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  bool idle() const { return buf_.empty(); }

 private:
  int fd_;
  std::string buf_;
};

// Decodes a chunked body. Each chunk is a hex size line (extensions after ';' ignored), that many
// bytes, then CRLF; a zero size ends the body, and trailer lines are read and discarded up to the
// blank line. Any malformed size, short read or missing CRLF gives nullopt, and the caller then
// closes the connection.
std::optional<std::string> read_chunked(Reader& in) {
  std::string body;
  for (;;) {
    auto line = in.until("\r\n", MAX_HEADER_BYTES);
    if (!line) return std::nullopt;
    std::string_view size_text = *line;
    if (auto semi = size_text.find(';'); semi != std::string_view::npos)
      size_text = size_text.substr(0, semi);
    size_text = trim_ows(size_text);
    if (size_text.empty()) return std::nullopt;
    std::size_t size = 0;
    for (char c : size_text) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::nullopt;
      // Hex digits accumulate in base 16, so "1A" gives 1*16+10 = 26. Sizes above 2^40 are
      // rejected as soon as they are reached, so a long run of digits cannot grow size without
      // bound.
      size = size * 16 + static_cast<std::size_t>(d);
      if (size > (std::size_t{1} << 40)) return std::nullopt;
    }
    if (size == 0) {
      // Trailers, up to the empty line.
      for (;;) {
        auto t = in.until("\r\n", MAX_HEADER_BYTES);
        if (!t) return std::nullopt;
        if (t->empty()) return body;
      }
    }
    auto data = in.exactly(size);
    if (!data) return std::nullopt;
    body += *data;
    auto crlf = in.exactly(2);
    // Each chunk's data must be followed by exactly CRLF; anything else counts as a broken body.
    if (!crlf || *crlf != "\r\n") return std::nullopt;
  }
}

}  // namespace

// windowBits 15 + 16 asks zlib for a gzip header and trailer instead of the zlib wrapper.
// deflateBound sizes the output for the whole stream, so one deflate call with Z_FINISH can end
// it; any other result throws after the stream is freed.
std::string gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out is the number of bytes actually written, which trims the spare room deflateBound
  // left.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// A linear scan, so repeated headers return the first one; use has_header to tell an empty value
// from a missing header.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

TestResponse TestResponse::text(std::string body, int status, std::string content_type) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TestResponse TestResponse::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

TestResponse TestResponse::json(std::string body, int status) {
  return text(std::move(body), status, "application/json");
}

TestResponse TestResponse::redirect(std::string location, int status) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

TestResponse TestResponse::drop() {
  TestResponse r;
  r.close_without_answer = true;
  return r;
}

// Announces 1000 bytes more than it sends, so serve_connection adds no length of its own, and
// Connection: close makes the server close after `partial`. With a 4-byte partial, the client is
// told 1004 and gets 4 before the stream ends.
TestResponse TestResponse::cut_off(std::string partial, int status, std::string content_type) {
  TestResponse r = text(std::move(partial), status, std::move(content_type));
  r.headers.emplace_back("Content-Length", std::to_string(r.body.size() + 1000));
  r.headers.emplace_back("Connection", "close");
  return r;
}

// Reads the boundary from the Content-Type (up to ';', with surrounding quotes removed) and walks
// the body. Each "--boundary" must be followed by CRLF to start a part or by "--" to end the body,
// otherwise the whole result is empty. A part's headers run to the first blank line and its data
// runs to the next CRLF before a delimiter.
std::vector<FormPart> parse_multipart(const RecordedRequest& request) {
  std::string ct = request.header("content-type");
  std::size_t b = ct.find("boundary=");
  if (b == std::string::npos) return {};
  std::string boundary = ct.substr(b + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return {};
  const std::string delim = "--" + boundary;
  const std::string& body = request.body;
  std::vector<FormPart> parts;
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) return {};
  for (;;) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return {};
    FormPart part;
    std::string_view heads(body.data() + pos, head_end - pos);
    while (!heads.empty()) {
      std::size_t eol = heads.find("\r\n");
      std::string_view line = heads.substr(0, eol);
      heads.remove_prefix(eol == std::string_view::npos ? heads.size() : eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = trim_ows(line.substr(0, colon));
      std::string_view value = trim_ows(line.substr(colon + 1));
      if (iequals(name, "content-type")) {
        part.content_type = std::string(value);
      } else if (iequals(name, "content-disposition")) {
        // Finds key="..." only at the start of the value or after a space or ';', so looking up
        // name does not match the tail of filename="a.txt". The value runs to the next quote, with
        // no unescaping.
        auto param = [&](std::string_view key) -> std::optional<std::string> {
          std::string pat = std::string(key) + "=\"";
          std::size_t at = 0;
          while ((at = value.find(pat, at)) != std::string_view::npos) {
            if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ';') {
              std::size_t start = at + pat.size();
              std::size_t end = value.find('"', start);
              if (end == std::string_view::npos) return std::nullopt;
              return std::string(value.substr(start, end - start));
            }
            at += pat.size();
          }
          return std::nullopt;
        };
        // A part without a name parameter gets an empty name, while filename stays nullopt, so a
        // plain field and a file with an empty filename can be told apart.
        part.name = param("name").value_or("");
        part.filename = param("filename");
      }
    }
    std::size_t data_start = head_end + 4;
    std::size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) return {};
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    // Skips the CRLF so pos rests on the next delimiter, which the loop's first step moves past.
    pos = next + 2;
  }
}

// The default fallback is set before the acceptor starts, so no request sees an empty handler.
// Port 0 lets the kernel pick a free port, which getsockname reads back below.
TestServer::TestServer() {
  fallback_ = [](const RecordedRequest&) { return TestResponse::text("Not found", 404); };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("test server: socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    // errno is saved before close can change it.
    int err = errno;
    ::close(listen_fd_);
    throw std::runtime_error(std::string("test server: bind: ") + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor is started last, once every member it reads is set; if the constructor threw
  // earlier, there is no thread to join.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting down the listening socket and every open connection under mu_ makes a blocked accept or
// recv return, and notify_all ends sleep_for early. The acceptor is joined first because it alone
// adds to connections_. The remaining threads are then swapped out and joined without holding mu_,
// since each one takes mu_ as it finishes.
TestServer::~TestServer() {
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (auto& [id, t] : threads)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TestServer::url(std::string_view path) const { return base_url() + std::string(path); }

// A replacement takes effect for the next request; a request already dispatched keeps the handler
// it copied.
void TestServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t TestServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::optional<RecordedRequest> TestServer::last_request() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

// The predicate is re-checked on each notify from serve_connection, which comes after a request is
// recorded, so a count already reached returns at once.
bool TestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void TestServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Returns a copy, so the handler runs without mu_ held and may call on(), requests() or other
// members without deadlock. Lookup tries the exact method first, then "*", then the fallback.
Handler TestServer::find_handler(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  if (auto it = handlers_.find({method, path}); it != handlers_.end()) return it->second;
  if (auto it = handlers_.find({"*", path}); it != handlers_.end()) return it->second;
  return fallback_;
}

// wait_for with a predicate returns true when stopping_ was set, so the result is negated: true
// means the full time passed.
bool TestServer::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void TestServer::accept_loop() {
  for (;;) {
    // A failure other than a signal or an aborted handshake ends the loop only once stopping_ is
    // set, which the destructor sets before shutting the listening socket; otherwise the loop
    // retries.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    int one = 1;
    // Disables Nagle's algorithm so short answers and the 100 Continue line go out without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      // A connection accepted while the server stops is closed at once, and no thread is started
      // for it.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Threads that reported themselves finished are moved out here and joined after the lock is
      // released. Each one's last act was under mu_, so the joins return promptly.
      for (std::uint64_t id : finished_) {
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        ended.push_back(std::move(it->second));
        connections_.erase(it);
      }
      finished_.clear();
      // The fd is listed before its thread starts, so the destructor can shut it down even if the
      // thread has not run yet.
      open_fds_.push_back(fd);
      const std::uint64_t id = next_connection_++;
      connections_.emplace(id, std::thread([this, fd, id] { serve_connection(fd, id); }));
    }
    for (auto& t : ended) t.join();
  }
}

// Serves requests one after another on one connection until the peer closes, a request is
// malformed, the answer says close, or the server stops.
void TestServer::serve_connection(int fd, std::uint64_t id) {
  Reader in(fd);
  for (;;) {
    auto head = in.until("\r\n\r\n", MAX_HEADER_BYTES);
    if (!head) break;
    RecordedRequest req;
    std::string_view h = *head;
    // Tolerate stray line breaks between requests.
    while (h.starts_with("\r\n")) h.remove_prefix(2);
    std::size_t eol = h.find("\r\n");
    std::string_view line = h.substr(0, eol);
    h.remove_prefix(eol == std::string_view::npos ? h.size() : eol + 2);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    // The request line is split at its first and last spaces into method, target and version; a
    // line with fewer than two spaces ends the connection.
    if (sp1 == std::string_view::npos || sp2 == sp1) break;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    while (!h.empty()) {
      std::size_t e = h.find("\r\n");
      std::string_view hl = h.substr(0, e);
      h.remove_prefix(e == std::string_view::npos ? h.size() : e + 2);
      std::size_t colon = hl.find(':');
      if (colon == std::string_view::npos) continue;
      // Header lines without a colon are skipped; names keep their case and values are trimmed.
      req.headers.emplace_back(std::string(hl.substr(0, colon)), std::string(trim_ows(hl.substr(colon + 1))));
    }

    // 100 Continue goes out before the body is read, because a client waiting for it holds the
    // body back until then.
    if (contains_token(req.header("expect"), "100-continue") &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      break;
    // Chunked takes precedence over Content-Length; with neither, the body stays empty.
    if (contains_token(req.header("transfer-encoding"), "chunked")) {
      auto body = read_chunked(in);
      if (!body) break;
      req.body = std::move(*body);
    } else if (req.has_header("content-length")) {
      std::string cl = req.header("content-length");
      std::size_t n = 0;
      // The value must be 1 to 15 decimal digits, which keeps n below 10^15 and away from
      // overflow; "", "12a" or "-1" end the connection.
      bool ok = !cl.empty() && cl.size() < 16;
      for (char c : cl) {
        if (c < '0' || c > '9')
          ok = false;
        else
          n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (!ok) break;
      auto body = in.exactly(n);
      if (!body) break;
      req.body = std::move(*body);
    }

    // HTTP/1.1 stays open unless Connection lists close; any other version closes unless
    // Connection lists keep-alive.
    bool keep_alive = version == "HTTP/1.1" ? !contains_token(req.header("connection"), "close")
                                            : contains_token(req.header("connection"), "keep-alive");
    {
      std::lock_guard lock(mu_);
      // The request is recorded and announced before the handler runs, so a test waiting for it
      // wakes even if the handler blocks or throws.
      requests_.push_back(req);
    }
    cv_.notify_all();

    TestResponse res;
    try {
      res = find_handler(req.method, req.path)(req);
    } catch (const std::exception& e) {
      res = TestResponse::text(std::string("handler failed: ") + e.what(), 500);
    } catch (...) {
      res = TestResponse::text("handler failed", 500);
    }
    // A delay cut short by the server stopping ends the connection without an answer.
    if (res.delay.count() > 0 && !sleep_for(res.delay)) break;
    if (res.close_without_answer) break;

    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    bool has_length = false;
    bool said_close = false;
    for (const auto& [k, v] : res.headers) {
      if (iequals(k, "content-length")) has_length = true;
      // A handler's own Connection: close shuts the connection after this answer and stops a
      // second close header being added.
      if (iequals(k, "connection") && contains_token(v, "close")) {
        keep_alive = false;
        said_close = true;
      }
      out += k + ": " + v + "\r\n";
    }
    // HEAD, 1xx, 204 and 304 answers carry no body even if the handler set one.
    bool no_body = req.method == "HEAD" || res.status == 204 || res.status == 304 ||
                   (res.status >= 100 && res.status < 200);
    if (res.endless) keep_alive = false;
    // Content-Length is added from the body size unless the handler gave one, the answer is
    // endless, or the status is 204 or 304. A HEAD answer therefore announces the length of the
    // body it leaves out.
    if (!has_length && !res.endless && res.status != 204 && res.status != 304)
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    if (!keep_alive && !said_close) out += "Connection: close\r\n";
    out += "\r\n";
    // With body_delay, the head is sent on its own and then the server waits; if the server stops
    // meanwhile, the connection ends mid-answer.
    if (res.body_delay.count() > 0 && !no_body) {
      if (!send_all(fd, out) || !sleep_for(res.body_delay)) break;
      out.clear();
    }
    // An endless answer writes the head, then repeats body until a send fails or stopping_ is
    // seen, and the connection always closes afterwards. With an empty body it falls through and
    // goes out as an empty answer with Connection: close.
    if (res.endless && !no_body && !res.body.empty()) {
      if (!send_all(fd, out)) break;
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (stopping_) break;
        }
        if (!send_all(fd, res.body)) break;
      }
      break;
    }
    if (!no_body) out += res.body;
    if (!send_all(fd, out) || !keep_alive) break;
  }
  // The fd is removed from open_fds_ under mu_ before it is closed, so the destructor never shuts
  // down a descriptor number that has since been reused. The id goes into finished_ last, for the
  // acceptor to join.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  finished_.push_back(id);
}

}  // namespace bc::test
