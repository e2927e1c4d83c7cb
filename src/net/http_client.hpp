#pragma once
// The outgoing HTTP client: every request the program makes to the outside (web pages,
// the AI, transcription and push services) goes through it.
//
// A client built by http_client() carries the program's user agent and a 15-second
// connect time-out; each request sets its own overall time-out. HTTP/1.1 only, http and
// https only (also across redirects), certificate checks always on, proxies from
// HTTP_PROXY / HTTPS_PROXY / ALL_PROXY / NO_PROXY (lower- or upper-case, lower-case
// first), compressed answers decoded.
//
// Requests block until they are done: callers on the server's I/O threads run them on
// the blocking pool. A client is a small value and may be copied; one client may be used
// from several threads at once (each send uses its own connection).
//
// Example:
//   HttpRequest req;
//   req.method = "POST";
//   req.url = "https://api.example.com/v1/messages";
//   req.headers = {{"content-type", "application/json"}};
//   req.body = payload;
//   req.timeout = std::chrono::seconds(300);
//   auto res = http_client().send(req);
//   if (!res) { if (res.error().kind == HttpErrorKind::Timeout) ...; }
//   else if (res->status == 200) use(res->body);

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bc {

// The user agent of every outgoing request (also presented by the headless browser).
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124 Safari/537.36 Bramblecove/1.1";

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // surrounding white space removed
};

// One part of a multipart/form-data body: a plain field (`data`), or a file part whose
// contents come from `data` or, when set, are streamed from `file`.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::filesystem::path> file;
  std::string filename;      // the part's file name; empty for a plain field
  std::string content_type;  // empty: none is sent (curl's default for file parts)
};

struct HttpRequest {
  std::string method = "GET";  // "HEAD" asks for no body
  std::string url;
  // Sent as they stand, after the client's own (a "User-Agent" here replaces the
  // client's). "Name:" with no value removes a header curl would add.
  std::vector<HttpHeader> headers;
  // Overall time limit of the request, answer included; zero: none.
  std::chrono::milliseconds timeout{0};

  // The body, at most one of the three forms:
  //  - `body` from memory (sent when non-empty, or for POST/PUT/PATCH even when empty);
  std::string body;
  //  - `body_file`: streamed from the file in 4096-byte reads, with its Content-Length;
  std::optional<std::filesystem::path> body_file;
  //  - `multipart`: multipart/form-data with curl's boundary.
  std::vector<MultipartPart> multipart;

  bool follow_redirects = true;
  long max_redirects = 10;

  // When set, the answer's body is written to this file (created or truncated) instead
  // of HttpResponse::body. On failure the partial file is left for the caller to remove.
  std::optional<std::filesystem::path> save_to;
  // More body bytes than this (counted after decoding, so a small compressed answer
  // cannot grow past it) fail the request with HttpErrorKind::TooLarge as soon as they
  // arrive. Every caller sets its own cap.
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // When the final answer's status and headers arrived but its body broke off (the peer
  // closed or reset the connection, or the encoding was damaged), succeed with that
  // status, an empty body and body_complete false instead of failing.
  bool keep_cut_answer = false;
  // Stop as soon as the headers of the final answer are in: the body is not read and the
  // request succeeds with an empty body (a probe of the content type).
  bool headers_only = false;
};

struct HttpResponse {
  long status = 0;
  // Headers of the final answer (after redirects), in order, names as sent.
  std::vector<HttpHeader> headers;
  std::string body;              // empty when saved to a file or headers_only
  std::uint64_t body_bytes = 0;  // bytes of body received (decoded), also when saved
  std::string final_url;         // the address that gave this answer, after redirects
  // False only with HttpRequest::keep_cut_answer, for an answer whose body broke off.
  bool body_complete = true;

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// What went wrong, as far as a caller needs to tell cases apart.
enum class HttpErrorKind {
  ConnectFailed,  // the peer refused the connection or could not be reached
  Timeout,        // the connect time-out or the request's own time-out passed
  Resolve,        // the host name (or the proxy's) could not be resolved
  Tls,            // TLS handshake or certificate check failed
  TooManyRedirects,
  TooLarge,    // more than max_body_bytes
  BadHeader,   // a header name or value holds CR, LF or NUL; nothing was sent
  BadUrl,      // malformed address or a scheme other than http/https
  File,        // body_file could not be read or save_to could not be written
  Connection,  // the connection broke or the peer closed it without a full answer
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;         // curl's own description with detail, in English
  int curl_code = 0;           // the CURLcode, for logs
  bool connect_phase = false;  // the time-out passed before the connection was made
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

class HttpClient {
 public:
  // A client with curl's defaults only: no user agent, no connect time-out.
  HttpClient() = default;
  HttpClient(std::string user_agent, std::chrono::milliseconds connect_timeout)
      : user_agent_(std::move(user_agent)), connect_timeout_(connect_timeout) {}

  // Sends one request and waits for its answer. Any HTTP status is a response, not an
  // error; errors are failures to get an answer at all.
  HttpResult<HttpResponse> send(const HttpRequest& request) const;

  // GET `url` with an overall time-out.
  HttpResult<HttpResponse> get(std::string url, std::chrono::milliseconds timeout) const;

  const std::string& user_agent() const { return user_agent_; }
  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }

 private:
  std::string user_agent_;
  std::chrono::milliseconds connect_timeout_{0};
};

// A byte cap as a reader would say it: "4 GB", "50 MB", else "1000 bytes".
std::string size_cap_text(std::uint64_t bytes);

// A new client with the program's user agent and the 15-second connect time-out.
HttpClient http_client();

}  // namespace bc
