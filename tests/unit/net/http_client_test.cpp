/*
 * Exercises HttpClient against a local TestServer, which scripts the answers and records every
 * request it receives. The areas covered are request and response headers, bodies from memory,
 * file and multipart, redirects, saving to a file, and the decoded-size cap. Cut-off answers,
 * refusal of header injection, failure kinds, connect time-outs and proxy selection from
 * environment variables are tested too. The fixture clears the proxy variables before and after
 * each test and gives each test its own temporary directory. The last two tests drive TestServer
 * directly, partly over raw sockets, to check behaviour the client cannot reveal.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "support/test_server.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::TestResponse;
using test::TestServer;

namespace fs = std::filesystem;

// Environment of one test; the proxy variables are cleared so that a developer's proxy
// never takes loopback traffic.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : PROXY_VARS) unsetenv(n);
    // The directory name joins the process id and the test name, so parallel runs and separate
    // tests never share files.
    dir_ = fs::temp_directory_path() / ("bc-http-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Cleared again because the proxy test sets some of these variables, which would otherwise
    // leak into later tests in the same process.
    for (const char* n : PROXY_VARS) unsetenv(n);
    fs::remove_all(dir_);
  }
  static constexpr const char* PROXY_VARS[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                               "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  fs::path dir_;
  // Each test gets a fresh server that is torn down with the fixture, after TearDown.
  TestServer server_;
};

TEST_F(HttpClientTest, GetSendsUserAgentAndReadsTheAnswer) {
  server_.on("GET", "/page", [](const RecordedRequest&) {
    TestResponse r = TestResponse::html("<p>hé</p>");
    // The value carries surrounding spaces and the next name is lower case. This checks that
    // lookups trim values and ignore case, while the list keeps names as sent.
    r.headers.emplace_back("X-Custom-Name", "  v1 ");
    r.headers.emplace_back("set-cookie", "a=1");
    return r;
  });
  HttpRequest req;
  // The escaped space must reach the server untouched as part of the target.
  req.url = server_.url("/page?x=1&y=%20");
  req.headers = {{"X-Trace", "abc"}};
  req.timeout = 10s;
  auto res = http_client().send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<p>hé</p>");
  // When the body is kept in memory, body_bytes equals its size.
  EXPECT_EQ(res->body_bytes, res->body.size());
  EXPECT_EQ(res->final_url, req.url);
  EXPECT_EQ(res->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->header("x-custom-name"), "v1");
  EXPECT_EQ(res->header("missing"), std::nullopt);
  // Names as the server sent them, in its order.
  ASSERT_GE(res->headers.size(), 3u);
  EXPECT_EQ(res->headers[0].name, "Content-Type");
  EXPECT_EQ(res->headers[1].name, "X-Custom-Name");
  EXPECT_EQ(res->headers[2].name, "set-cookie");

  auto seen = server_.last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->target, "/page?x=1&y=%20");
  EXPECT_EQ(seen->path, "/page");
  EXPECT_EQ(seen->query, "x=1&y=%20");
  EXPECT_EQ(seen->header("user-agent"), USER_AGENT);
  // Pins the length of the client's user agent string.
  EXPECT_EQ(USER_AGENT.size(), 121u);
  EXPECT_EQ(seen->header("x-trace"), "abc");
  // No Expect header is added to this request.
  EXPECT_FALSE(seen->has_header("expect"));
}

TEST_F(HttpClientTest, PostBodiesFromMemoryAndFile) {
  // The "*" method matches any method. The handler echoes the request body back with status 201.
  server_.on("*", "/echo", [](const RecordedRequest& r) { return TestResponse::json(r.body, 201); });
  auto client = http_client();

  HttpRequest mem;
  mem.method = "POST";
  mem.url = server_.url("/echo");
  mem.headers = {{"content-type", "application/json"}, {"x-api-key", "k"}};
  mem.body = R"({"a":"ü"})";
  auto r1 = client.send(mem);
  ASSERT_TRUE(r1) << r1.error().message;
  EXPECT_EQ(r1->status, 201);
  EXPECT_EQ(r1->body, mem.body);
  auto seen1 = server_.last_request();
  EXPECT_EQ(seen1->method, "POST");
  EXPECT_EQ(seen1->header("content-type"), "application/json");
  EXPECT_EQ(seen1->header("content-length"), std::to_string(mem.body.size()));

  // A body larger than a few reads, with bytes of every value, streamed from a file.
  std::string big;
  // Because 31 is odd, i*31%256 runs through all 256 byte values. The 12365 bytes span more than
  // three 4096-byte reads.
  for (int i = 0; i < 3 * 4096 + 77; ++i) big += static_cast<char>(i * 31 % 256);
  ASSERT_TRUE(write_file(dir_ / "audio.bin", big));
  HttpRequest file;
  file.method = "POST";
  file.url = server_.url("/echo");
  file.body_file = dir_ / "audio.bin";
  auto r2 = client.send(file);
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(r2->body, big);
  auto seen2 = server_.last_request();
  EXPECT_EQ(seen2->header("content-length"), std::to_string(big.size()));
  // A file body is sent with a known Content-Length rather than chunked.
  EXPECT_FALSE(seen2->has_header("transfer-encoding"));

  // An empty POST still says its length.
  HttpRequest empty;
  empty.method = "POST";
  empty.url = server_.url("/echo");
  ASSERT_TRUE(client.send(empty));
  // Even with no body, Content-Length: 0 is sent.
  EXPECT_EQ(server_.last_request()->header("content-length"), "0");

  // A copy of the JSON request with only the method changed.
  HttpRequest put = mem;
  put.method = "PUT";
  ASSERT_TRUE(client.send(put));
  EXPECT_EQ(server_.last_request()->method, "PUT");
}

TEST_F(HttpClientTest, MultipartFieldsAndFileParts) {
  server_.on("POST", "/upload", [](const RecordedRequest&) { return TestResponse::text("ok"); });
  std::string wav(5000, '\0');
  for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(write_file(dir_ / "rec.wav", wav));
  HttpRequest req;
  req.method = "POST";
  req.url = server_.url("/upload");
  // The first part is a plain field with no filename, the second streams the WAV file from disk,
  // and the third is an in-memory value sent with a filename and type.
  req.multipart = {
      {"model", "whisper-1", std::nullopt, "", ""},
      {"file", "", dir_ / "rec.wav", "audio.wav", "audio/wav"},
      {"note", "line1\r\nline2", std::nullopt, "n.txt", "text/plain"},
  };
  auto res = http_client().send(req);
  ASSERT_TRUE(res) << res.error().message;
  auto seen = server_.last_request();
  ASSERT_TRUE(seen);
  // rfind at position 0 checks the prefix; the boundary follows it.
  EXPECT_EQ(seen->header("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
  auto parts = test::parse_multipart(*seen);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].filename, std::nullopt);
  EXPECT_EQ(parts[0].data, "whisper-1");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "audio.wav");
  EXPECT_EQ(parts[1].content_type, "audio/wav");
  EXPECT_EQ(parts[1].data, wav);
  EXPECT_EQ(parts[2].filename, "n.txt");
  // The CRLF inside the value survives, so it is not mistaken for part boundary framing.
  EXPECT_EQ(parts[2].data, "line1\r\nline2");

  // A file part that cannot be read ends the send with a File error.
  req.multipart[1].file = dir_ / "missing.wav";
  auto missing = http_client().send(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HttpErrorKind::File);
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithTheFinalAddressKnown) {
  server_.on("GET", "/old", [](auto&) {
    // A relative Location with 301. The redirect's own body is thrown away.
    auto r = TestResponse::redirect("/mid", 301);
    r.body = "<a href=/mid>moved</a>";  // never part of the final body
    return r;
  });
  // An absolute Location; server_ is captured by reference to build it.
  server_.on("GET", "/mid", [&](auto&) { return TestResponse::redirect(server_.url("/new?z=1")); });
  server_.on("GET", "/new", [](auto&) { return TestResponse::text("arrived"); });
  server_.on("GET", "/loop", [](auto&) { return TestResponse::redirect("/loop"); });
  // A 303 after a POST must be followed with a GET.
  server_.on("POST", "/form", [](auto&) { return TestResponse::redirect("/new", 303); });

  auto res = http_client().get(server_.url("/old"), 10s);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "arrived");
  EXPECT_EQ(res->final_url, server_.url("/new?z=1"));
  // Headers are those of the last answer only.
  EXPECT_EQ(res->header("location"), std::nullopt);
  // Exactly three requests reach the server: /old, /mid and /new.
  EXPECT_EQ(server_.request_count(), 3u);

  HttpRequest probe;
  probe.url = server_.url("/old");
  // A headers-only probe follows the same redirect chain.
  probe.headers_only = true;
  auto probed = http_client().send(probe);
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_EQ(probed->status, 200);
  EXPECT_EQ(probed->final_url, server_.url("/new?z=1"));

  HttpRequest no_follow;
  no_follow.url = server_.url("/old");
  // With following turned off, the redirect answer itself comes back with its Location.
  no_follow.follow_redirects = false;
  auto stay = http_client().send(no_follow);
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status, 301);
  EXPECT_EQ(stay->header("location"), "/mid");

  // A self-redirect ends with TooManyRedirects instead of looping forever.
  auto loop = http_client().get(server_.url("/loop"), 10s);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpErrorKind::TooManyRedirects);

  HttpRequest post;
  post.method = "POST";
  post.url = server_.url("/form");
  post.body = "a=1";
  auto after = http_client().send(post);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "arrived");
  EXPECT_EQ(server_.last_request()->method, "GET");
}

TEST_F(HttpClientTest, BodyToFileSizeCapAndHeadersOnly) {
  const std::string payload(100000, 'x');
  server_.on("GET", "/big", [&](auto&) { return TestResponse::text(payload, 200, "application/pdf"); });

  HttpRequest save;
  save.url = server_.url("/big");
  // With save_to set, the body goes to the file and stays empty in memory, while body_bytes still
  // counts it.
  save.save_to = dir_ / "out.pdf";
  auto saved = http_client().send(save);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->body.empty());
  EXPECT_EQ(saved->body_bytes, payload.size());
  EXPECT_EQ(read_file(dir_ / "out.pdf").value_or(""), payload);

  HttpRequest capped;
  capped.url = server_.url("/big");
  // A cap below the size fails with TooLarge. A cap equal to the size passes, so the limit is
  // inclusive.
  capped.max_body_bytes = 1000;
  auto too_big = http_client().send(capped);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, HttpErrorKind::TooLarge);
  capped.max_body_bytes = payload.size();
  EXPECT_TRUE(http_client().send(capped));

  HttpRequest probe;
  probe.url = server_.url("/big");
  probe.headers_only = true;
  // Headers only: status and headers arrive, but no body.
  auto head = http_client().send(probe);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/pdf");
  EXPECT_TRUE(head->body.empty());

  HttpRequest unwritable = save;
  // The parent directory does not exist; the save fails with File rather than creating it.
  unwritable.save_to = dir_ / "no-such-dir" / "out.pdf";
  auto bad = http_client().send(unwritable);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpErrorKind::File);
}

// The cap counts decoded bytes and stops the transfer as soon as it is passed: an answer
// that never ends, and a small gzip body that decodes to far more than the cap.
TEST_F(HttpClientTest, CapStopsEndlessAndInflatingAnswers) {
  server_.on("GET", "/endless", [](auto&) {
    auto r = TestResponse::text(std::string(64 * 1024, 'a'));
    r.endless = true;
    return r;
  });
  // 64 MiB of zero bytes gzip to under 1 MiB, which the ASSERT confirms.
  const std::string bomb = test::gzip(std::string(64 << 20, '\0'));
  ASSERT_LT(bomb.size(), 1u << 20);
  server_.on("GET", "/bomb", [&](auto&) {
    auto r = TestResponse::text(bomb, 200, "text/html");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  struct Case {
    std::string path;
    bool to_file;
  } cases[] = {{"/endless", false}, {"/endless", true}, {"/bomb", false}, {"/bomb", true}};
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = server_.url(c.path);
    req.timeout = 60s;
    // 2 << 20 is 2 MiB, which size_cap_text renders as "2 MB" in the message.
    req.max_body_bytes = 2 << 20;
    if (c.to_file) req.save_to = dir_ / "out.bin";
    auto res = http_client().send(req);
    ASSERT_FALSE(res) << c.path << " answered " << res->status;
    EXPECT_EQ(res.error().kind, HttpErrorKind::TooLarge) << c.path << ": " << res.error().message;
    EXPECT_EQ(res.error().message, "the answer is larger than 2 MB");
    if (c.to_file) {
      // When saving to a file, the file never grows past the cap.
      EXPECT_LE(fs::file_size(dir_ / "out.bin"), std::uintmax_t{2 << 20}) << c.path;
    }
  }
  // Under the cap the same gzip answer is decoded whole.
  HttpRequest fits;
  fits.url = server_.url("/bomb");
  // The cap equals the decoded size exactly, so the whole 64 MiB is decoded.
  fits.max_body_bytes = 64 << 20;
  auto whole = http_client().send(fits);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->body.size(), std::size_t{64} << 20);
}

TEST_F(HttpClientTest, CapTexts) {
  // Exact multiples of 1 << 30 read as GB and of 1 << 20 as MB; anything else is given in bytes.
  // So (1 << 20) + 1 gives 1048577 bytes, and 1000 is not shown as a kilobyte figure.
  EXPECT_EQ(size_cap_text(4ull << 30), "4 GB");
  EXPECT_EQ(size_cap_text(50 << 20), "50 MB");
  EXPECT_EQ(size_cap_text((1 << 20) + 1), "1048577 bytes");
  EXPECT_EQ(size_cap_text(1000), "1000 bytes");
}

// An answer cut off inside its body keeps its status only when the caller asks for it.
TEST_F(HttpClientTest, CutOffBodyKeepsItsStatusOnRequest) {
  // The server sends status 201 and part of a body, then closes the connection.
  server_.on("GET", "/cut", [](auto&) { return TestResponse::cut_off(R"({"text":"half)", 201); });
  // A body that fails to decode as gzip is treated like a cut-off answer.
  server_.on("GET", "/bad-gzip", [](auto&) {
    auto r = TestResponse::text("this was never gzip");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  for (const char* path : {"/cut", "/bad-gzip"}) {
    HttpRequest req;
    req.url = server_.url(path);
    req.timeout = 10s;
    auto failed = http_client().send(req);
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().kind, HttpErrorKind::Connection) << path << ": " << failed.error().message;

    // With keep_cut_answer the status survives. body_complete is false and the partial bytes are
    // dropped.
    req.keep_cut_answer = true;
    auto kept = http_client().send(req);
    ASSERT_TRUE(kept) << path << ": " << kept.error().message;
    EXPECT_EQ(kept->status, std::string(path) == "/cut" ? 201 : 200);
    EXPECT_FALSE(kept->body_complete);
    EXPECT_TRUE(kept->body.empty());
  }
  // A connection closed before any status is still a failure.
  server_.on("GET", "/drop", [](auto&) { return TestResponse::drop(); });
  HttpRequest drop;
  drop.url = server_.url("/drop");
  drop.keep_cut_answer = true;
  auto dropped = http_client().send(drop);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, HttpErrorKind::Connection);
  // A whole answer says so.
  server_.on("GET", "/whole", [](auto&) { return TestResponse::text("ok"); });
  drop.url = server_.url("/whole");
  auto whole = http_client().send(drop);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body_complete);
  EXPECT_EQ(whole->body, "ok");
}

// A header value with a line break would let a secret add headers of its own.
TEST_F(HttpClientTest, HeaderWithLineBreakOrNulIsNeverSent) {
  server_.on("GET", "/h", [](auto&) { return TestResponse::text("ok"); });
  // The cases are CRLF, a bare LF, an embedded NUL (the explicit length 7 keeps the NUL in the
  // string) and a CRLF in the header name.
  const std::vector<HttpHeader> bad = {
      {"x-api-key", "abc\r\nX-Injected: 1"},
      {"x-api-key", "abc\nX-Injected: 1"},
      {"x-api-key", std::string("abc\0def", 7)},
      {"X-Bad\r\nName", "v"},
  };
  for (const auto& h : bad) {
    HttpRequest req;
    req.url = server_.url("/h");
    req.headers = {h};
    auto res = http_client().send(req);
    ASSERT_FALSE(res) << h.name;
    EXPECT_EQ(res.error().kind, HttpErrorKind::BadHeader);
    EXPECT_NE(res.error().message.find("line break or NUL"), std::string::npos) << res.error().message;
    // The message must not contain any part of the header value.
    EXPECT_EQ(res.error().message.find("abc"), std::string::npos) << "the value is never quoted";
  }
  // No request reached the server, so the check happens before anything is sent.
  EXPECT_EQ(server_.request_count(), 0u);
  // The constructor's user agent is checked the same way; its second argument is the connect
  // time-out.
  HttpClient odd_agent("agent\r\nX-Injected: 1", 1s);
  auto res = odd_agent.get(server_.url("/h"), 5s);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::BadHeader);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpClientTest, FailuresTellTheirKind) {
  server_.on("GET", "/slow", [](auto&) {
    auto r = TestResponse::text("late");
    r.delay = 3s;
    return r;
  });
  server_.on("GET", "/drop", [](auto&) { return TestResponse::drop(); });
  // The port of a server destroyed at the end of this block, so nothing listens there and
  // connecting fails.
  std::uint16_t closed_port;
  {
    TestServer gone;
    closed_port = gone.port();
  }

  struct Case {
    std::string url;
    HttpErrorKind kind;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", HttpErrorKind::ConnectFailed},
      {server_.url("/slow"), HttpErrorKind::Timeout},
      {server_.url("/drop"), HttpErrorKind::Connection},
      {"ftp://127.0.0.1/x", HttpErrorKind::BadUrl},
      {"file:///etc/passwd", HttpErrorKind::BadUrl},
      {"http://[::1", HttpErrorKind::BadUrl},
  };
  for (const auto& c : cases) {
    auto res = http_client().get(c.url, 500ms);
    ASSERT_FALSE(res) << c.url << " answered " << res->status;
    EXPECT_EQ(res.error().kind, c.kind) << c.url << ": " << res.error().message;
    EXPECT_FALSE(res.error().message.empty());
  }
  auto slow = http_client().get(server_.url("/slow"), 300ms);
  ASSERT_FALSE(slow);
  // This time-out happens after connecting, so connect_phase is false.
  EXPECT_FALSE(slow.error().connect_phase);

  // A peer that stalls after its headers runs into the request's own time-out too.
  server_.on("GET", "/stall", [](auto&) {
    auto r = TestResponse::text("body");
    // Headers arrive at once but the body waits 3 s. The overall request time-out still ends it.
    r.body_delay = 3s;
    return r;
  });
  auto stall = http_client().get(server_.url("/stall"), 300ms);
  ASSERT_FALSE(stall);
  EXPECT_EQ(stall.error().kind, HttpErrorKind::Timeout);
  server_.on("GET", "/late-body", [](auto&) {
    auto r = TestResponse::text("body");
    // A 50 ms pause before the body is well inside 5 s and succeeds.
    r.body_delay = 50ms;
    return r;
  });
  auto late = http_client().get(server_.url("/late-body"), 5s);
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->body, "body");

  HttpRequest missing;
  missing.method = "POST";
  missing.url = server_.url("/slow");
  // An absent body file fails with File.
  missing.body_file = dir_ / "absent.bin";
  auto r = http_client().send(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::File);
}

// A listener that never accepts, its queue already full: a new connection attempt
// stays unanswered, as with a host that drops packets.
TEST_F(HttpClientTest, ConnectTimeOutIsTheClientsOwn) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding with port 0 lets the system pick a free port, which getsockname then reads back. A
  // backlog of 0 plus four non-blocking connects fills the queue.
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the filler handshakes time to settle before the measured attempt.
  std::this_thread::sleep_for(100ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  // The default connect time-out is 15 s. The quick client gets 300 ms against a 20 s request
  // time-out, so finishing under 10 s shows the connect limit ruled.
  EXPECT_EQ(http_client().connect_timeout(), 15s);
  HttpClient quick(std::string(USER_AGENT), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto res = quick.get(url, 20s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout) << res.error().message;
  EXPECT_TRUE(res.error().connect_phase);
  EXPECT_LT(took, 10s);
  for (int f : fillers) close(f);
  close(lfd);
}

TEST_F(HttpClientTest, ProxyFromUpperCaseVariablesAndNoProxy) {
  TestServer proxy;
  proxy.fallback([](const RecordedRequest& r) { return TestResponse::text("via proxy " + r.target); });
  server_.on("GET", "/direct", [](auto&) { return TestResponse::text("direct"); });

  // The upper-case variable is honoured. The proxy receives the absolute URL as target and the
  // origin host as Host. The .invalid name cannot resolve, so success proves the proxy was used.
  setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
  auto via = http_client().get("http://archive.invalid/doc?q=1", 10s);
  ASSERT_TRUE(via) << via.error().message;
  EXPECT_EQ(via->body, "via proxy http://archive.invalid/doc?q=1");
  EXPECT_EQ(proxy.last_request()->header("host"), "archive.invalid");

  // A NO_PROXY entry matching the host sends the request directly; the proxy's count stays at 1.
  setenv("NO_PROXY", "127.0.0.1", 1);
  auto direct = http_client().get(server_.url("/direct"), 10s);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.request_count(), 1u);

  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  // ALL_PROXY applies when no HTTP_PROXY is set.
  setenv("ALL_PROXY", proxy.base_url().c_str(), 1);
  auto all = http_client().get("http://other.invalid/", 10s);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->body, "via proxy http://other.invalid/");
}

// The test server itself, where the client cannot show it: raw requests.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect to loopback; connected() reports whether it worked.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { close(fd_); }
  bool connected() const { return connected_; }
  void send_text(std::string_view s) {
    // MSG_NOSIGNAL turns a closed peer into a send error instead of a SIGPIPE. A failed ASSERT
    // returns only from this method.
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // Reads until `marker` has arrived, or to the end of the stream.
  std::string read_until(std::string_view marker) {
    std::string got;
    char buf[4096];
    // The whole buffer is searched after each read, so a marker split across reads is still found.
    // End of stream or an error stops the loop early.
    while (got.find(marker) == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(TestServer, ChunkedBodiesKeepAliveAndFallbacks) {
  TestServer server;
  server.on("POST", "/in", [](const RecordedRequest& r) { return TestResponse::text("got " + r.body); });
  // A throwing handler becomes a 500 answer carrying "handler failed: " and the exception text.
  server.on("GET", "/boom", [](const RecordedRequest&) -> TestResponse { throw std::runtime_error("bad"); });
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  // A chunked body with a chunk extension and a trailer: 5 + 7 bytes decode to "hello, world". The
  // 16-byte answer "got hello, world" gives Content-Length: 16.
  c.send_text(
      "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: t\r\n\r\n");
  std::string first = c.read_until("got hello, world");
  EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Length: 16\r\n"), std::string::npos) << first;
  // The same connection serves the next requests.
  c.send_text("GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string second = c.read_until("Not found");
  EXPECT_NE(second.find("HTTP/1.1 404"), std::string::npos) << second;
  // Two pipelined requests in one write: a HEAD, then the failing GET with Connection: close.
  c.send_text(
      "HEAD /in HTTP/1.1\r\nHost: x\r\n\r\nGET /boom HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest = c.read_until("handler failed: bad");
  EXPECT_NE(rest.find("HTTP/1.1 500"), std::string::npos) << rest;

  auto seen = server.requests();
  // All four requests are recorded, including the 404, the HEAD and the one whose handler threw.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, "hello, world");
  EXPECT_EQ(seen[1].path, "/nothing-here");
  EXPECT_EQ(seen[2].method, "HEAD");
  EXPECT_EQ(seen[3].header("connection"), "close");
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(TestServer, StoppingEndsADelayedAnswerAtOnce) {
  // Held by pointer so the server can be destroyed while an answer is still pending.
  auto server = std::make_unique<TestServer>();
  server->on("GET", "/wait", [](auto&) {
    auto r = TestResponse::text("never");
    r.delay = 60s;
    return r;
  });
  std::optional<HttpResult<HttpResponse>> result;
  std::thread client([&] { result = http_client().get(server->url("/wait"), 120s); });
  // Waits until the request is recorded, so the reset happens during the 60 s delay.
  ASSERT_TRUE(server->wait_for_requests(1, 10s));
  auto start = std::chrono::steady_clock::now();
  // Destroying the server must cut the delayed answer at once. The client then sees a Connection
  // failure well under 10 s.
  server.reset();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, HttpErrorKind::Connection);
}

}  // namespace
}  // namespace bc
