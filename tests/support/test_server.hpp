#pragma once
// A loopback HTTP/1.1 server for tests: stands in for the AI, transcription and push
// services and for the web pages a capture loads.
//
// It binds 127.0.0.1 on a free port when constructed and serves on its own threads (one
// per connection, keep-alive honoured) until destroyed. Handlers are registered by
// method and path (the target without its query); a request that matches none goes to
// the fallback, which answers 404 "Not found" unless replaced. Every request is recorded
// in full (method, target, path, query, headers in order, body) before its handler runs.
// Request bodies may come with Content-Length or chunked; "Expect: 100-continue" is
// answered. A handler that throws gives a 500 with the exception's text.
//
// Thread safety: on(), fallback(), requests() and the other members may be called from
// any thread while the server runs; handlers run on the server's connection threads,
// possibly several at once. The destructor ends delays early, closes every connection
// and joins all threads.
//
// Example:
//   bc::test::TestServer server;
//   server.on("POST", "/v1/messages", [](const bc::test::RecordedRequest& r) {
//     return bc::test::TestResponse::json(R"({"ok":true})");
//   });
//   server.on("GET", "/slow", [](auto&) {
//     auto res = bc::test::TestResponse::text("late");
//     res.delay = std::chrono::seconds(5);   // answer only after 5 s
//     return res;
//   });
//   server.on("GET", "/old", [](auto&) { return bc::test::TestResponse::redirect("/new"); });
//   server.on("GET", "/drop", [](auto&) { return bc::test::TestResponse::drop(); });
//   std::string address = server.url("/v1/messages");   // "http://127.0.0.1:PORT/v1/messages"
//   ... run the code under test ...
//   auto seen = server.requests();
//   EXPECT_EQ(seen.at(0).header("content-type"), "application/json");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bc::test {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as sent: "/path?x=1"
  std::string path;                                          // the target before "?"
  std::string query;                                         // after "?", without it; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // complete, de-chunked

  // The first header of that name (ASCII case-insensitive); "" when there is none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  // Sent as given; Content-Length is added unless present.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before sending anything (time-out tests).
  std::chrono::milliseconds delay{0};
  // Wait this long between the headers and the body (a peer that stalls mid-answer).
  std::chrono::milliseconds body_delay{0};
  // Close the connection without sending any answer.
  bool close_without_answer = false;
  // After the headers, send `body` over and over until the peer closes or the server
  // stops: an answer that never ends (no Content-Length, the connection closes after it).
  bool endless = false;

  static TestResponse text(std::string body, int status = 200,
                           std::string content_type = "text/plain; charset=utf-8");
  static TestResponse html(std::string body, int status = 200);
  static TestResponse json(std::string body, int status = 200);
  // A redirect to `location` (absolute or relative).
  static TestResponse redirect(std::string location, int status = 302);
  // Closes the connection without answering.
  static TestResponse drop();
  // Sends the status, headers announcing 1000 bytes more than `partial`, then `partial`,
  // and closes the connection: an answer cut off inside its body.
  static TestResponse cut_off(std::string partial, int status = 200,
                              std::string content_type = "application/json");
};

using Handler = std::function<TestResponse(const RecordedRequest&)>;

// `data` compressed in the gzip format (for answers sent with Content-Encoding: gzip).
std::string gzip(std::string_view data);

// One part of a multipart/form-data body, as a test reads it back.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // "" when the part had none
  std::string data;
};

// The parts of a multipart/form-data request (boundary from its Content-Type); empty when
// the request is not multipart or is malformed.
std::vector<FormPart> parse_multipart(const RecordedRequest& request);

class TestServer {
 public:
  // Binds 127.0.0.1:0 and starts accepting. Throws std::runtime_error when it cannot bind.
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // base_url() + path; `path` should start with "/".
  std::string url(std::string_view path) const;

  // Registers (or replaces) the handler of `method` ("GET", "POST", ..., or "*" for any)
  // and `path`. An exact method wins over "*".
  void on(std::string method, std::string path, Handler handler);
  // Replaces the handler of requests that match no registered one.
  void fallback(Handler handler);

  // Copies of the recorded requests, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The most recent request; nullopt when none came yet.
  std::optional<RecordedRequest> last_request() const;
  // Waits until at least `n` requests were recorded; false when `timeout` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

 private:
  void accept_loop();
  void serve_connection(int fd, std::uint64_t id);
  Handler find_handler(const std::string& method, const std::string& path) const;
  // Sleeps up to `d`; returns false when the server is stopping.
  bool sleep_for(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  // Connection threads by number; those that have ended are joined by the acceptor.
  std::map<std::uint64_t, std::thread> connections_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_connection_ = 0;
};

}  // namespace bc::test
