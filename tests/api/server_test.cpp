// Start-up, the route table, the server's own answers and the refusals of foreign requests.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "api/program_fixture.hpp"
#include "platform/fs.hpp"

namespace bc::test {
namespace {

// Each row goes through http_raw, so the method and target reach the server exactly as written.
// Paths match exactly: a trailing slash or a capital letter gives 404. A known path with a method
// it does not take gives 405, while an unknown path gives 404 whatever the method.
TEST(Server, RoutesAndTheirMethods) {
  auto p = Program::start();
  ASSERT_TRUE(p);
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // The file.php rows show that a GET with a malformed id is 404, while DELETE on the same path is
  // 405 even without any id, so the method check does not depend on a valid id.
  const Case cases[] = {
      {"GET", "/", 200},
      {"GET", "/index.php", 200},
      {"GET", "/search.php?q=x", 200},
      {"GET", "/manage.php?q=a+b", 200},
      {"GET", "/item.php?id=x", 200},
      {"GET", "/trash.php", 200},
      {"GET", "/settings.php", 200},
      {"GET", "/app.js", 200},
      {"GET", "/app.css", 200},
      {"GET", "/api.php?action=list", 200},
      {"POST", "/api.php?action=list", 200},
      {"GET", "/file.php?id=bad&f=x", 404},
      {"GET", "/index.php/", 404},
      {"GET", "/Index.php", 404},
      {"GET", "/nothing", 404},
      {"POST", "/search.php", 405},
      {"POST", "/", 405},
      {"PUT", "/api.php", 405},
      {"DELETE", "/file.php", 405},
      {"POST", "/nothing", 404},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure inside the loop with the row's method and target, so a failing
    // row can be found among the twenty.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = http_raw(p->port, request_text(c.method, c.target, p->port));
    EXPECT_EQ(r.status, c.status);
  }
  // The content type is checked with find rather than equality, so a charset suffix after
  // text/html or the javascript type still passes; the root page must also show the version 1.1.0.
  auto page = http_get(p->port, "/");
  EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("1.1.0"), std::string::npos);
  EXPECT_NE(http_get(p->port, "/app.js").header("Content-Type").find("javascript"), std::string::npos);
}

TEST(Server, KeepsConnectionsAliveAndSurvivesBadClients) {
  auto p = Program::start();
  ASSERT_TRUE(p);
  {
    // A single Connection carries all three requests. Each read_reply must parse a whole reply
    // before the next send, so closing after the first answer or misframing a reply would fail a
    // later round.
    Connection c(p->port);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.send(request_text("GET", "/api.php?action=stats", p->port)));
      auto r = c.read_reply();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.json().value("version", ""), "1.1.0");
    }
  }
  {
    // Garbage, a client that leaves mid-body, a half-sent head: the server carries on.
    Connection junk(p->port);
    // A line that is not HTTP must make the server close this connection itself within ten
    // seconds, rather than wait for more input.
    junk.send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(junk.closed_by_server(std::chrono::seconds(10)));
    // The POST promises 1000 body bytes but sends only three, and the next client stops inside a
    // header name. Neither is ever completed, and all three connections go out of scope when the
    // block ends.
    Connection partial(p->port);
    partial.send("POST /api.php?action=list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p->port) +
                 "\r\nContent-Length: 1000\r\n\r\nabc");
    Connection half(p->port);
    half.send("GET / HTTP/1.1\r\nHo");
  }
  // A fresh request afterwards must still get 200, which shows the stalled and broken clients did
  // not block the server.
  EXPECT_EQ(http_get(p->port, "/api.php?action=list").status, 200);
}

TEST(Server, ParallelKeepAliveConnectionsAllGetTheirAnswers) {
  auto p = Program::start();
  ASSERT_TRUE(p);
  // Twelve threads each hold one keep-alive connection and send fifteen requests, cycling by i %
  // 3: i=0 list, i=1 app.css, i=2 facets, i=3 list again. That makes five of each per connection.
  constexpr int CONNECTIONS = 12;
  constexpr int REQUESTS = 15;
  // Each thread writes only answered[c] for its own c, and the counts are read only after every
  // join, so the vector needs no lock.
  std::vector<int> answered(CONNECTIONS, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < CONNECTIONS; ++c)
    clients.emplace_back([&, c] {
      Connection conn(p->port);
      for (int i = 0; i < REQUESTS; ++i) {
        const char* target = i % 3 == 0   ? "/api.php?action=list"
                             : i % 3 == 1 ? "/app.css"
                                          : "/api.php?action=facets";
        // A failed send or a reply that is not 200 within twenty seconds ends that thread early.
        // It then shows up as a count below REQUESTS, labelled with its connection number.
        if (!conn.send(request_text("GET", target, p->port))) return;
        if (conn.read_reply(std::chrono::seconds(20)).status != 200) return;
        ++answered[c];
      }
    });
  for (auto& t : clients) t.join();
  for (int c = 0; c < CONNECTIONS; ++c) EXPECT_EQ(answered[c], REQUESTS) << "connection " << c;
}

TEST(Server, FirstStartWritesConfigAndSecondStartHandsOver) {
  ProgramOptions none;
  none.config = std::nullopt;  // no config.json: the defaults, port 8765 on loopback
  // A copy of the defaults would need port 8765: take it for this test only when it is free.
  Connection probe(8765);
  if (probe.ok()) GTEST_SKIP() << "port 8765 is in use on this machine";
  auto p = Program::start(none);
  ASSERT_TRUE(p);
  p->port = 8765;
  ASSERT_TRUE(fs::is_regular_file(p->config_file)) << p->config_file;
  struct stat st {};
  ASSERT_EQ(::stat(p->config_file.c_str(), &st), 0);
  // The written config must be readable and writable by its owner only. Masking with 0777 drops
  // the file-type bits, so a mode of 0100600 compares as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto written = parse_json(read_file(p->config_file).value_or(""));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["port"], 8765);
  // The banner lines use a two-space indent and labels padded to one column. The banner must begin
  // with the name and version, which is why find must return 0.
  EXPECT_NE(p->banner.find("  Open:     http://127.0.0.1:8765/\n"), std::string::npos) << p->banner;
  EXPECT_NE(p->banner.find("  Settings: " + p->config_file.string() + "\n"), std::string::npos);
  EXPECT_NE(p->banner.find("  Storage:  "), std::string::npos);
  EXPECT_NE(p->banner.find("  Browser:  "), std::string::npos);
  EXPECT_EQ(p->banner.find("Bramblecove 1.1.0 for "), 0u);

  // The default storage is the documents folder: the items folder is made there.
  EXPECT_TRUE(fs::is_directory(p->dir / "Documents" / "Bramblecove" / "items"));

  // A second copy finds the address taken: one line, status 0, nothing touched.
  auto before = read_file(p->config_file).value_or("");
  // The Documents folder is removed before the second run, so its absence afterwards proves the
  // second copy made no storage. The config text must also stay byte-for-byte the same.
  fs::remove_all(p->dir / "Documents");
  auto [out, code] = p->run_again();
  EXPECT_EQ(out, "Bramblecove is already running at http://127.0.0.1:8765/; opening it.\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(p->config_file).value_or(""), before);
  EXPECT_FALSE(fs::exists(p->dir / "Documents"));
}

TEST(Server, ExistingConfigIsLeftAsItIsAndHostNamesAreResolved) {
  ProgramOptions o;
  // The config given holds only host, so any default key appearing in the file would mean the
  // program wrote to it.
  o.config = Json::object({{"host", "localhost"}});
  auto p = Program::start(o);
  ASSERT_TRUE(p);
  std::string url = "http://localhost:" + std::to_string(p->port) + "/";
  EXPECT_NE(p->banner.find("  Open:     " + url + "\n"), std::string::npos) << p->banner;
  auto text = read_file(p->config_file).value_or("");
  EXPECT_NE(text.find("\"localhost\""), std::string::npos);
  // The absence of a key the defaults would add is taken as proof that the file was not rewritten.
  EXPECT_EQ(text.find("anthropic_model"), std::string::npos) << "config.json was rewritten";
  EXPECT_EQ(
      http_get(p->port, "/api.php?action=list", {{"Host", "localhost:" + std::to_string(p->port)}}).status,
      200);

  // The second copy reports the URL under the configured name localhost, not the numeric address.
  auto [out, code] = p->run_again();
  EXPECT_EQ(out, "Bramblecove is already running at " + url + "; opening it.\n");
  EXPECT_EQ(code, 0);
}

TEST(Server, RefusesForeignHostsAndCrossSitePosts) {
  auto p = Program::start();
  ASSERT_TRUE(p);
  std::string port = std::to_string(p->port);
  std::string self = "127.0.0.1:" + port;
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // GETs are judged by Host alone: loopback names with the server's own port pass, while any other
  // name or port gets 403. POSTs pass with a same-origin Origin, with Sec-Fetch-Site none, or with
  // no browser headers at all. A foreign Origin, "null", the same machine on another port, and
  // cross-site or same-site fetches are refused.
  const std::vector<Case> cases = {
      {"own address", "GET", {}, 200},
      {"localhost", "GET", {{"Host", "localhost:" + port}}, 200},
      {"IPv6 loopback", "GET", {{"Host", "[::1]:" + port}}, 200},
      {"rebinding name", "GET", {{"Host", "attacker.example:" + port}}, 403},
      {"other port", "GET", {{"Host", "127.0.0.1:1"}}, 403},
      {"own page's POST",
       "POST",
       {{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}},
       200},
      {"typed address POST", "POST", {{"Sec-Fetch-Site", "none"}}, 200},
      {"command line POST", "POST", {}, 200},
      {"foreign origin", "POST", {{"Origin", "http://evil.example"}}, 403},
      {"null origin", "POST", {{"Origin", "null"}}, 403},
      {"same machine, other port", "POST", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"cross-site form", "POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site form", "POST", {{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_raw(p->port, request_text(c.method, "/api.php?action=list", p->port, "", c.headers));
    EXPECT_EQ(r.status, c.status);
  }
  // A refused POST changes nothing: a delete that would trash an item.
  auto r = http_post(p->port, "/api.php", "action=delete&confirm=1&id=20240101-000000-abcdef",
                     {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(fs::exists(p->storage / "trash"));
}

TEST(Server, AbsoluteFormTargetsRouteByPathAndAreJudgedByTheirAuthority) {
  auto p = Program::start();
  ASSERT_TRUE(p);
  const std::string port = std::to_string(p->port);
  const std::string self = "127.0.0.1:" + port;
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Routing uses only the path of an absolute target, with an empty path treated as /, and the
  // scheme is matched without regard to case. The authority takes the place of Host in the host
  // check and in the origin comparison. https, user info, an empty authority and other schemes
  // give 400, not 403.
  const std::vector<Case> cases = {
      {"query reaches the API", "GET", "http://" + self + "/api.php?action=stats", {}, 200},
      {"scheme in capitals", "GET", "HTTP://localhost:" + port + "/settings.php", {}, 200},
      {"empty path is /", "GET", "http://" + self, {}, 200},
      {"query without path", "GET", "http://" + self + "?x=1", {}, 200},
      {"unknown path", "GET", "http://" + self + "/nothing", {}, 404},
      {"method check as usual", "POST", "http://" + self + "/search.php", {}, 405},
      {"own POST", "POST", "http://" + self + "/api.php?action=list", {{"Origin", "http://" + self}}, 200},
      // The target's authority is what names the server; the Host header is ignored.
      {"foreign Host ignored",
       "GET",
       "http://" + self + "/api.php?action=stats",
       {{"Host", "attacker.example:" + port}},
       200},
      {"foreign authority",
       "GET",
       "http://attacker.example:" + port + "/api.php?action=stats",
       {{"Host", self}},
       403},
      {"other port", "GET", "http://127.0.0.1:1/api.php?action=stats", {}, 403},
      {"POST from the authority's origin only",
       "POST",
       "http://" + self + "/api.php?action=list",
       {{"Host", "attacker.example"}, {"Origin", "http://attacker.example"}},
       403},
      {"https", "GET", "https://" + self + "/", {}, 400},
      {"user info", "GET", "http://user@" + self + "/", {}, 400},
      {"no authority", "GET", "http:///api.php?action=stats", {}, 400},
      {"other scheme", "GET", "ftp://" + self + "/", {}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_raw(p->port, request_text(c.method, c.target, p->port, "", c.headers));
    EXPECT_EQ(r.status, c.status);
    // For answered stats requests, the version in the JSON confirms that the query string survived
    // parsing of the absolute form.
    if (c.status == 200 && c.target.find("stats") != std::string::npos) {
      EXPECT_EQ(r.json().value("version", ""), "1.1.0");
    }
  }
}

TEST(Server, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  auto p = Program::start();
  ASSERT_TRUE(p);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(p->port) + "\r\n";
  // A request smuggled in the body must not be answered as a second request.
  const std::string smuggled = "GET /api.php?action=stats HTTP/1.1\r\n" + host + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // A repeated Host is 400 even when both values are the same. Codings spread over two lines are
  // read as one list, so identity followed by chunked ends in chunked and is accepted. A final
  // coding other than chunked, or an empty one, is refused, while "Chunked" in any case is
  // accepted.
  const std::vector<Case> cases = {
      {"two Host headers", "GET /api.php?action=stats HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"two different Hosts", "GET /api.php?action=stats HTTP/1.1\r\n" + host + "Host: localhost\r\n\r\n",
       400},
      {"coding not chunked",
       "POST /api.php?action=list HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"chunked not last",
       "POST /api.php?action=list HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + smuggled,
       400},
      {"empty coding",
       "POST /api.php?action=list HTTP/1.1\r\n" + host + "Transfer-Encoding: \r\n\r\n" + smuggled, 400},
      {"chunked last, over two lines",
       "POST /api.php?action=list HTTP/1.1\r\n" + host +
           "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       200},
      {"chunked",
       "POST /api.php?action=list HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a fresh connection, so the close that follows one refusal cannot affect the
    // next case.
    Connection conn(p->port);
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read_reply();
    EXPECT_EQ(r.status, c.status);
    // After a 400, the reply must be marked closed and the socket must be closed by the server, so
    // no bytes left over are read as a new request.
    if (c.status == 400) {
      EXPECT_TRUE(r.closed);
      EXPECT_TRUE(conn.closed_by_server(std::chrono::seconds(10)));
    }
  }
}

// Served on every address, the server still answers only Host names that cannot be
// rebound to it: IP addresses, localhost, this machine's own name and the configured host.
TEST(Server, AllAddressesHostStillRefusesOtherNames) {
  ProgramOptions o;
  o.config = Json::object({{"host", "0.0.0.0"}});
  auto p = Program::start(o);
  ASSERT_TRUE(p);
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
  // terminated even if it is cut short.
  char machine[256] = {};
  ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
  std::string upper = machine;
  // The character is cast to unsigned char before toupper, which avoids undefined behaviour for
  // negative chars. The upper-case copy with .LOCAL checks that name matching ignores case and
  // accepts the .local suffix.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string port = ":" + std::to_string(p->port);
  // Literal IPv4 and IPv6 addresses pass with or without a port. Names that only begin with an IP
  // or the machine's name and then continue into another domain are refused, as are a non-numeric
  // port, an unclosed bracket and an empty Host.
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1" + port, 200},
      {"192.168.1.20" + port, 200},
      {"192.168.1.20", 200},
      {"[fe80::1]" + port, 200},
      {"0.0.0.0" + port, 200},
      {"localhost" + port, 200},
      {std::string(machine) + port, 200},
      {upper + ".LOCAL" + port, 200},
      {"attacker.example" + port, 403},
      {"192.168.1.20.attacker.example" + port, 403},
      {std::string(machine) + ".attacker.example" + port, 403},
      {"localhost:80x", 403},
      {"[fe80::1" + port, 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    auto r = http_get(p->port, "/api.php?action=list", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << c.host;
  }
}

}  // namespace
}  // namespace bc::test
