/*
 * Sends one outgoing HTTP request through libcurl's easy interface and turns the outcome into an
 * HttpResult. send first rejects a request with more than one body form or with a CR, LF or NUL in
 * a header, then builds a curl handle with options, headers, proxy and body. It runs the transfer
 * through four callbacks that share one Transfer record on send's stack: on_header keeps the final
 * answer's headers, on_body collects or saves the body under the size cap, and on_read and on_seek
 * stream a body file. Afterwards the CURLcode and the Transfer flags decide between a response and
 * an HttpError.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/ascii.hpp"
#include "platform/env.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

namespace bc {
namespace {

// on_read never asks read() for more than this, even when curl's buffer is larger.
constexpr std::size_t FILE_READ_CHUNK = 4096;

// curl_global_init is not thread-safe, so call_once runs it exactly once even when several threads
// call send at the same time.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A proxy variable in the lower-case spelling first, as curl itself reads them.
std::optional<std::string> proxy_env(const char* lower, const char* upper) {
  // An empty value counts as unset, so http_proxy="" with HTTP_PROXY set still yields HTTP_PROXY's
  // value.
  for (const char* name : {lower, upper}) {
    if (auto v = env_get(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// One deleter type for the three curl resource kinds, so each can be owned by a unique_ptr and
// freed on every early return from send.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Per-request state reached by every callback through curl's user pointer; it lives on send's
// stack and outlives curl_easy_perform, and `request` points at send's argument.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::vector<HttpHeader> headers;  // of the answer being received
  // Borrowed from UniqueFd guards in send; -1 means none, and out_fd -1 makes on_body keep the
  // body in memory.
  int out_fd = -1;
  int in_fd = -1;
  // Set by on_body or on_read just before they make curl abort, so send can tell the reasons apart
  // afterwards.
  bool too_large = false;
  bool stopped_after_headers = false;
  bool headers_done = false;  // the blank line after the current answer's headers came
  std::string file_error;
};

// curl calls this once for each header line, the status line and the closing blank line included;
// returning the full length accepts the line, and lines without a colon are dropped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string_view text = trim_ows(line);
  // Each status line starts a new answer (a redirect, "100 Continue", a proxy's CONNECT):
  // only the final answer's headers are kept.
  if (text.starts_with("HTTP/")) {
    t->headers.clear();
    t->headers_done = false;
  } else if (text.empty()) {
    // keep_cut_answer relies on this flag to know that the final answer's header block ended.
    t->headers_done = true;
  } else {
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos)
      t->headers.push_back(
          {std::string(text.substr(0, colon)), std::string(trim_ows(text.substr(colon + 1)))});
  }
  return size * n;
}

// Returning anything other than len makes curl stop with CURLE_WRITE_ERROR; send then reads
// stopped_after_headers, too_large or file_error to learn why.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The first body chunk ends the transfer; an answer without a body never reaches this callback
  // and finishes normally.
  if (t->request->headers_only) {
    t->stopped_after_headers = true;
    return 0;
  }
  // The whole chunk is tested before anything is counted: with a cap of 100 and 90 bytes in, a
  // 20-byte chunk gives 110 > 100 and fails, though 10 bytes would have fit.
  if (t->response.body_bytes + len > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body_bytes += len;
  if (t->out_fd >= 0) {
    if (auto w = write_all(t->out_fd, std::string_view(data, len)); !w) {
      t->file_error = t->request->save_to->string() + ": " + std::strerror(w.error());
      return 0;
    }
  } else {
    t->response.body.append(data, len);
  }
  return len;
}

// Retries a read cut short by a signal; returning 0 at end of file ends the upload, and an abort
// leaves file_error set so send reports HttpErrorKind::File.
std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t want = std::min(size * n, FILE_READ_CHUNK);
  for (;;) {
    ssize_t r = ::read(t->in_fd, buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      t->file_error = t->request->body_file->string() + ": " + std::strerror(errno);
      return CURL_READFUNC_ABORT;
    }
    return static_cast<std::size_t>(r);
  }
}

// A 307/308 redirect sends the body again from its start.
int on_seek(void* user, curl_off_t offset, int origin) {
  // curl's origin is passed straight to lseek; a failed seek tells curl the body cannot be
  // rewound.
  auto* t = static_cast<Transfer*>(user);
  return ::lseek(t->in_fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

// Maps curl's codes onto the coarse kinds callers test; any code not listed is Other, and send
// overrides some READ/WRITE_ERROR cases afterwards.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Resolve;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::TooManyRedirects;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::BadUrl;
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
      return HttpErrorKind::File;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::Connection;
    default:
      return HttpErrorKind::Other;
  }
}

// curl_code stays 0 for errors found before curl ran.
HttpError make_error(HttpErrorKind kind, std::string message, int code = 0) {
  HttpError e;
  e.kind = kind;
  e.message = std::move(message);
  e.curl_code = code;
  return e;
}

bool has_line_break_or_nul(std::string_view s) {
  // The explicit length 3 puts the NUL into the search set; a plain literal would end the set at
  // the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// A connection that broke inside the body, after the status and headers were in.
bool broke_in_body(CURLcode code) {
  // Taken as a cut body only together with headers_done and the status check in send.
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_BAD_CONTENT_ENCODING;
}

std::string url_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  return ascii_lowered(url.substr(0, colon));
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Linear scan in arrival order, so of duplicate headers the first one wins.
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Other fields keep HttpRequest's defaults: redirects followed up to 10, no body cap.
HttpResult<HttpResponse> HttpClient::get(std::string url, std::chrono::milliseconds timeout) const {
  HttpRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  return send(req);
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  init_curl_once();
  // An empty `body` string counts as no body, so an empty body next to a body_file is allowed.
  const int body_forms =
      (!request.body.empty() ? 1 : 0) + (request.body_file ? 1 : 0) + (!request.multipart.empty() ? 1 : 0);
  if (body_forms > 1)
    return std::unexpected(make_error(HttpErrorKind::Other, "a request can have one body only"));
  // A line break would end the header and let the value add headers of its own. The
  // value is never quoted: it may be a secret.
  if (has_line_break_or_nul(user_agent_))
    return std::unexpected(
        make_error(HttpErrorKind::BadHeader, "the user agent holds a line break or NUL character"));
  for (const auto& hd : request.headers) {
    if (has_line_break_or_nul(hd.name) || has_line_break_or_nul(hd.value)) {
      // When the name itself is bad it is not quoted, since it would carry the break into the
      // message.
      std::string name =
          has_line_break_or_nul(hd.name) ? std::string("a header name") : "the header " + hd.name;
      return std::unexpected(
          make_error(HttpErrorKind::BadHeader, name + " holds a line break or NUL character"));
    }
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(make_error(HttpErrorKind::Other, "could not start an HTTP request"));
  CURL* h = curl.get();
  Transfer t;
  t.request = &request;
  // Zeroed so that an empty first byte after the transfer means curl wrote no detail; see the
  // message choice below.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals (such as alarms for name-lookup time-outs), which multi-threaded
  // callers need.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Nothing but web addresses: a user's "file:///..." must never be read by the client.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // 2 requires the certificate to match the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty string makes curl offer every encoding it supports and decode the answer, so on_body
  // sees decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!user_agent_.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  if (connect_timeout_.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  if (request.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // long, the type this option expects.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);

  // libcurl reads only the lower-case http_proxy (and the rest by itself); the proxy is
  // chosen here so that both spellings count.
  const std::string scheme = url_scheme(request.url);
  std::optional<std::string> proxy;
  if (scheme == "https")
    proxy = proxy_env("https_proxy", "HTTPS_PROXY");
  else if (scheme == "http")
    proxy = proxy_env("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = proxy_env("all_proxy", "ALL_PROXY");
  // An empty string turns every proxy off, curl's own environment reading included: an https
  // address with only HTTP_PROXY set ends here with no proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  std::optional<std::string> no_proxy = proxy_env("no_proxy", "NO_PROXY");
  if (no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy->c_str());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  std::unique_ptr<curl_slist, CurlDeleter> header_list;
  // curl_slist_append returns the head to own from then on (for a non-empty list the same
  // pointer), so the old pointer is released rather than freed; on a null return the line is not
  // added and the old list stays.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next != nullptr) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  // A caller's own Expect header replaces the blank one added below.
  bool has_expect = false;
  for (const auto& hd : request.headers) {
    if (iequals(hd.name, "expect")) has_expect = true;
    // An empty value removes a header curl would add ("Accept:").
    add_header(hd.value.empty() ? hd.name + ":" : hd.name + ": " + hd.value);
  }
  // No "Expect: 100-continue" wait before large bodies: many servers never answer it.
  if (!has_expect) add_header("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  const std::string& method = request.method;
  const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  // Declared at this scope because the body file and the mime tree must stay alive until
  // curl_easy_perform returns.
  UniqueFd in_guard;
  std::unique_ptr<curl_mime, CurlDeleter> mime;
  if (request.body_file) {
    // fstat's size becomes the Content-Length, so anything but a regular file is refused with
    // EINVAL.
    in_guard = UniqueFd(::open(request.body_file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in_guard.get() < 0 || fstat(in_guard.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      int err = in_guard.get() < 0 ? errno : EINVAL;
      return std::unexpected(
          make_error(HttpErrorKind::File, request.body_file->string() + ": " + std::strerror(err)));
    }
    t.in_fd = in_guard.get();
    // POST plus a read callback; a different method is applied later through
    // CURLOPT_CUSTOMREQUEST.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  } else if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& p : request.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (p.file) {
        struct stat st {};
        // Checked up front so that a missing or unreadable part file fails as File here rather
        // than as a read error in the middle of the upload.
        if (::stat(p.file->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::access(p.file->c_str(), R_OK) != 0) {
          int err = errno != 0 ? errno : EINVAL;
          return std::unexpected(
              make_error(HttpErrorKind::File, p.file->string() + ": " + std::strerror(err)));
        }
        // curl opens and streams this file itself during the transfer.
        curl_mime_filedata(part, p.file->c_str());
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (!request.body.empty() || body_method) {
    // curl does not copy POSTFIELDS; request.body stays alive because `request` outlives the
    // transfer. An empty body on POST/PUT/PATCH still sends Content-Length: 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // HEAD asks for no body; a bodiless GET resets to GET; POST keeps what the body options chose;
  // any other method, a GET with a body included, is sent as a custom request.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body_forms == 0) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  UniqueFd out_guard;
  // No file is created for headers_only; O_TRUNC drops whatever the file held before.
  if (request.save_to && !request.headers_only) {
    out_guard = UniqueFd(::open(request.save_to->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out_guard.get() < 0)
      return std::unexpected(
          make_error(HttpErrorKind::File, request.save_to->string() + ": " + std::strerror(errno)));
    t.out_fd = out_guard.get();
  }

  // Blocks until the transfer ends; every callback runs on this thread.
  CURLcode code = curl_easy_perform(h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);

  // Only a final answer (status 200 or more, headers complete) qualifies, and a cap overflow still
  // fails; body is cleared but body_bytes keeps the count received before the break.
  if (request.keep_cut_answer && broke_in_body(code) && t.headers_done && status >= 200 && !t.too_large) {
    t.response.status = status;
    t.response.headers = std::move(t.headers);
    t.response.final_url = effective != nullptr ? std::string(effective) : request.url;
    t.response.body.clear();
    t.response.body_complete = false;
    return std::move(t.response);
  }
  // A headers_only stop surfaces as CURLE_WRITE_ERROR and is treated as success.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopped_after_headers)) {
    // on_body aborts at the first problem, so at most one of too_large and file_error is set.
    if (t.too_large)
      return std::unexpected(make_error(HttpErrorKind::TooLarge,
                                        "the answer is larger than " + size_cap_text(request.max_body_bytes),
                                        code));
    if (!t.file_error.empty()) return std::unexpected(make_error(HttpErrorKind::File, t.file_error, code));
    HttpErrorKind kind = kind_of(code);
    // A read error of a multipart file part is the file's, any other is the peer's.
    if ((code == CURLE_READ_ERROR && !request.body_file && request.multipart.empty()) ||
        (code == CURLE_WRITE_ERROR))
      kind = HttpErrorKind::Other;
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    HttpError e = make_error(kind, std::move(message), code);
    // CURLINFO_CONNECT_TIME_T stays 0 when no connection was made, which marks a time-out during
    // connecting.
    if (kind == HttpErrorKind::Timeout) {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      e.connect_phase = connected == 0;
    }
    return std::unexpected(std::move(e));
  }

  // A saved answer is on the disk before anyone makes a record of it.
  if (out_guard.get() >= 0 && ::fdatasync(out_guard.get()) != 0 && errno != EINVAL)
    return std::unexpected(
        make_error(HttpErrorKind::File, request.save_to->string() + ": " + std::strerror(errno)));
  t.response.status = status;
  t.response.headers = std::move(t.headers);
  t.response.final_url = effective != nullptr ? std::string(effective) : request.url;
  return std::move(t.response);
}

// Only exact multiples get a unit, GB checked first: 1 GiB gives "1 GB", 1536 MiB gives "1536 MB",
// and 1000 gives "1000 bytes".
std::string size_cap_text(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  constexpr std::uint64_t GIB = 1024 * MIB;
  if (bytes >= GIB && bytes % GIB == 0) return std::to_string(bytes / GIB) + " GB";
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MB";
  return std::to_string(bytes) + " bytes";
}

HttpClient http_client() { return HttpClient(std::string(USER_AGENT), std::chrono::seconds(15)); }

}  // namespace bc
