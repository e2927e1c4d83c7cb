/*
 * Tests the browser debugging-protocol client by launching small shell scripts that act as the
 * browser. Each script reads commands on fd 3 and writes NUL-terminated JSON replies on fd 4. The
 * fixture gives every test a fresh temporary folder for the scripts and the browser profile. Each
 * test launches a browser, then drives `call`, `wait_event`, `set_deadline` and `close` or
 * `reset`, and several confirm afterwards that the browser's whole process group has ended. The
 * last test runs the installed browser to check tabs, script evaluation, navigation and the
 * piecewise reading of long strings.
 */
#include "capture/cdp_client.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/fs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bc {
namespace {

// Every test gets its own folder from `mkdtemp`, and `TearDown` removes it with all scripts and
// the profile inside.
class CdpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` rewrites the six X's in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/bc-cdp-XXXXXX";
    // `mkdtemp` returns the same buffer, so the path is copied into `dir` before `tmpl` goes out
    // of scope.
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A stand-in browser: a shell script that ignores its switches and talks on fds 3 and 4.
  fs::path fake(const std::string& body) {
    // The counter gives each script a distinct name, so the scripts made in one loop do not
    // overwrite each other.
    const fs::path p = dir / ("fake" + std::to_string(++count));
    // `.value()` throws when the write fails, which ends the test before it launches a file that
    // is not there.
    write_file(p, "#!/bin/sh\n" + body + "\n").value();
    // The execute bits let the launcher run the script directly through its `#!` line.
    chmod(p.c_str(), 0755);
    return p;
  }
  // The profile lives inside the test folder so teardown removes it. The 1.5 s start timeout keeps
  // the "timed out" case short, because its script sleeps for 30 s.
  BrowserLaunchOptions options(const fs::path& program) {
    BrowserLaunchOptions o;
    o.program = program;
    o.user_data_dir = dir / "profile";
    o.start_timeout = 1500ms;
    return o;
  }
  // `kill` with a negative pid and signal 0 probes every member of the group without signalling
  // it, and ESRCH means none is left. The check polls 100 times at 20 ms, about 2 s in all. The
  // scripts end in `exec sleep 30`, so a gone group shows the client ended the process rather than
  // waiting for it.
  static bool group_gone(pid_t pgid) {
    for (int i = 0; i < 100; ++i) {
      if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path dir;
  int count = 0;
};

// Each script fails the launch's first command in its own way: it exits, never answers, answers
// with bytes that are not JSON, or answers with a protocol error. The protocol error's own message
// must reach the caller.
TEST_F(CdpClientTest, LaunchFailuresAreErrors) {
  const struct {
    std::string script;
    std::string message_part;
  } cases[] = {
      {"exit 0", "closed the connection"},
      {"exec sleep 30", "timed out"},
      {"printf 'not json\\000' >&4; exec sleep 30", "not JSON"},
      {"printf '{\"id\":1,\"error\":{\"code\":-32000,\"message\":\"Refused here\"}}\\000' >&4; exec sleep 30",
       "Refused here"},
  };
  for (const auto& c : cases) {
    auto b = CdpBrowser::launch(options(fake(c.script)));
    ASSERT_FALSE(b.has_value()) << c.script;
    // An `rfind` from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(b.error().message.rfind("The browser did not start: ", 0), 0u) << b.error().message;
    EXPECT_NE(b.error().message.find(c.message_part), std::string::npos) << b.error().message;
  }
  // A program path that does not exist must also fail; its message is not checked.
  auto missing = CdpBrowser::launch(options(dir / "nowhere"));
  ASSERT_FALSE(missing.has_value());
}

// Writing to a pipe whose reader has closed raises SIGPIPE by default, which would kill the test
// process. The client must turn that into an ordinary error and mark itself disconnected.
TEST_F(CdpClientTest, BrowserThatStopsReadingGivesAnErrorNotASignal) {
  // Answers the first command, then closes its command pipe and lingers.
  auto b = CdpBrowser::launch(
      options(fake("head -c 10 <&3 >/dev/null; printf '{\"id\":1,\"result\":{\"product\":\"Fake\"}}\\000' "
                   ">&4; exec 3<&-; exec sleep 30")));
  ASSERT_TRUE(b.has_value()) << b.error().message;
  // The pid is read while the browser object still exists, because `reset` destroys it below.
  const pid_t pid = (*b)->pid();
  // The pause lets the script close fd 3 before the large write, so the write meets a closed pipe.
  std::this_thread::sleep_for(200ms);
  // Large enough to fill the pipe if the reader were still there.
  auto r = (*b)->call("Runtime.evaluate", Json{{"expression", std::string(200000, 'x')}}, "s", 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("closed the connection"), std::string::npos) << r.error().message;
  EXPECT_FALSE((*b)->connected());
  // Resetting the pointer inside the result destroys the browser object, and its destruction must
  // end the process group.
  b->reset();
  EXPECT_TRUE(group_gone(pid));
}

// Command 2's answer still arrives after the five events. The oldest event kept is number 3, so
// the queue holds three of these 10 MiB events but not four, and events 1 and 2 were dropped.
TEST_F(CdpClientTest, QueuedEventsAreBoundedOldestDroppedFirst) {
  // Five events of 10 MiB each arrive while command 2 is awaited; only the newest that fit
  // within the queue's budget are kept.
  auto b = CdpBrowser::launch(options(
      fake("head -c 10 <&3 >/dev/null; printf '{\"id\":1,\"result\":{}}\\000' >&4\n"
           "for n in 1 2 3 4 5; do printf '{\"method\":\"Big.event\",\"params\":{\"n\":%d,\"pad\":\"' $n >&4;"
           " head -c 10485760 /dev/zero | tr '\\000' a >&4; printf '\"}}\\000' >&4; done\n"
           "printf '{\"id\":2,\"result\":{\"done\":true}}\\000' >&4; exec sleep 30")));
  ASSERT_TRUE(b.has_value()) << b.error().message;
  // The 20 s timeout leaves room for the script to push about 50 MiB through `tr`.
  auto r = (*b)->call("Any.method", Json::object(), "", 20s);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, Json({{"done", true}}));
  auto first_kept =
      (*b)->wait_event([](const Json& e) { return value_field_str(e, "method") == "Big.event"; }, 1s);
  ASSERT_TRUE(first_kept.has_value()) << first_kept.error().message;
  EXPECT_EQ((*first_kept)["params"]["n"], 3);
}

// A single 100 MiB message must fail with a size error and end the connection. This also shows
// that the bound lies below 100 MiB.
TEST_F(CdpClientTest, MessagePastTheBoundBreaksTheConnection) {
  // 100 MiB in one answer: far past what a page read in pieces or a screenshot needs.
  auto b = CdpBrowser::launch(options(
      fake("head -c 10 <&3 >/dev/null; printf '{\"id\":1,\"result\":{}}\\000' >&4\n"
           "printf '{\"id\":2,\"result\":{\"pad\":\"' >&4; head -c 104857600 /dev/zero | tr '\\000' a >&4;"
           " printf '\"}}\\000' >&4; exec sleep 30")));
  ASSERT_TRUE(b.has_value()) << b.error().message;
  // The 30 s timeout is long enough that the failure comes from the size check, not from the wait
  // running out.
  auto r = (*b)->call("Any.method", Json::object(), "", 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("too large"), std::string::npos) << r.error().message;
  EXPECT_FALSE((*b)->connected());
}

// A deadline set on the browser caps every later wait, whatever timeout each call asks for.
TEST_F(CdpClientTest, DeadlineEndsEveryWaitAndBreaksTheConnection) {
  auto b = CdpBrowser::launch(
      options(fake("head -c 10 <&3 >/dev/null; printf '{\"id\":1,\"result\":{}}\\000' >&4; exec sleep 30")));
  ASSERT_TRUE(b.has_value()) << b.error().message;
  const pid_t pid = (*b)->pid();
  const auto start = std::chrono::steady_clock::now();
  (*b)->set_deadline(start + 1s);
  auto r = (*b)->call("Never.answered", Json::object(), "", 20s);
  ASSERT_FALSE(r.has_value());
  // 5 s is well above the 1 s deadline but far below the call's 20 s timeout, so passing shows
  // that the deadline ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE((*b)->out_of_time());
  EXPECT_FALSE((*b)->connected());
  // Once out of time, even a wait that any event would satisfy fails at once instead of waiting 20
  // s.
  auto later = (*b)->wait_event([](const Json&) { return true; }, 20s);
  EXPECT_FALSE(later.has_value());
  (*b)->close();
  // Measured from the same start, so `close` must not wait for the script's 30 s sleep either.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(CdpClientTest, RealBrowserCommandsEventsAndEnd) {
  // A real browser on a busy machine (the sanitizer build runs every test at once) can take
  // far longer than the fakes to answer its first command.
  BrowserLaunchOptions o = options("/usr/bin/chromium");
  o.start_timeout = 30s;
  auto b = CdpBrowser::launch(o);
  ASSERT_TRUE(b.has_value()) << b.error().message;
  const pid_t pid = (*b)->pid();

  // The browser's own error text for an unknown method is passed through in the message.
  auto unknown = (*b)->call("No.suchMethod", Json::object(), "", 10s);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("wasn't found"), std::string::npos) << unknown.error().message;

  auto tab = CdpTab::open(**b, "about:blank");
  ASSERT_TRUE(tab.has_value()) << tab.error().message;
  tab->set_default_timeout(10s);

  // Evaluation results come back as JSON. Both `undefined` and NaN (`0/0`) become null. With
  // `await` set, the promise's resolved value is returned.
  const struct {
    const char* script;
    bool await;
    Json value;
  } values[] = {
      {"1+2", false, 3},
      {"'a'+'b'", false, "ab"},
      {"undefined", false, nullptr},
      {"Promise.resolve({k:[1,true]})", true, Json{{"k", {1, true}}}},
      {"0/0", false, nullptr},
  };
  for (const auto& v : values) {
    auto r = tab->evaluate(v.script, v.await);
    ASSERT_TRUE(r.has_value()) << v.script << ": " << r.error().message;
    EXPECT_EQ(*r, v.value) << v.script;
  }
  // A thrown exception and a rejected promise both become errors carrying the script's error
  // message.
  auto thrown = tab->evaluate("(()=>{throw new Error('boom')})()", false);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
  auto rejected = tab->evaluate("Promise.reject(new Error('late boom'))", true);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_NE(rejected.error().message.find("late boom"), std::string::npos);

  // A navigation within the document has nothing to wait for.
  ASSERT_TRUE(tab->navigate("data:text/html,<title>T</title><p id=x>hello</p>").has_value());
  ASSERT_TRUE(tab->wait_for_navigation().has_value());
  EXPECT_EQ(tab->title().value_or("?"), "T");
  EXPECT_EQ(tab->url().value_or("?"), "data:text/html,<title>T</title><p id=x>hello</p>");
  // `html` returns an optional inside the result; `nullopt` would mean the page exceeded the 1 MiB
  // cap. The browser's serialisation adds the html, head and body tags and quotes the attribute.
  EXPECT_EQ(tab->html(1 << 20).value_or(std::nullopt),
            "<html><head><title>T</title></head><body><p id=\"x\">hello</p></body></html>");

  // Texts come back whole through pieces of a million code units, surrogate pairs kept
  // together across their ends, up to the cap and not past it.
  std::string laughs;
  // Each repetition is 5 UTF-8 bytes, so the whole string is 6,000,000 bytes. In JavaScript each
  // repetition is 3 code units ("a" plus a surrogate pair), so the string is 3,600,000 units and
  // is read in four pieces. The boundary at 2,000,000 units falls between a high and a low
  // surrogate, since 2,000,000 mod 3 is 2.
  for (int i = 0; i < 1200000; ++i) laughs += "a\xF0\x9F\x98\x80";
  // The cap counts UTF-8 bytes. The full string fits within exactly `laughs.size()` but not one
  // byte less. A lone surrogate becomes U+FFFD (three bytes). An empty string within cap 0 is
  // still present.
  const struct {
    const char* script;
    std::uint64_t cap;
    std::optional<std::string> text;
  } texts[] = {
      {"'a\xF0\x9F\x98\x80'.repeat(1200000)", 50u << 20, laughs},
      {"'a\xF0\x9F\x98\x80'.repeat(1200000)", laughs.size(), laughs},
      {"'a\xF0\x9F\x98\x80'.repeat(1200000)", laughs.size() - 1, std::nullopt},
      {"'x\\ud800y'", 10, "x\xEF\xBF\xBDy"},
      {"'\xC3\xA9\xC3\xA9'", 3, std::nullopt},  // two code units, four bytes
      {"'abcdef'", 6, "abcdef"},
      {"'abcdef'", 5, std::nullopt},
      {"''", 0, ""},
  };
  for (const auto& t : texts) {
    auto r = tab->read_string(t.script, t.cap);
    ASSERT_TRUE(r.has_value()) << t.script << ": " << r.error().message;
    // The outer result must succeed; only the inner optional says whether the text fitted within
    // the cap.
    EXPECT_EQ(r->has_value(), t.text.has_value()) << t.script << " within " << t.cap;
    if (r->has_value() && t.text) {
      // A mismatch under `EXPECT_TRUE` does not print the six-megabyte operands.
      EXPECT_TRUE(**r == *t.text) << t.script << " within " << t.cap;
    }
  }
  // A number result is not text, which is an error rather than an empty optional.
  auto not_text = tab->read_string("42", 100);
  ASSERT_FALSE(not_text.has_value());
  EXPECT_NE(not_text.error().message.find("no text"), std::string::npos) << not_text.error().message;

  // The browser blocks port 1 as unsafe, so the navigation fails at once with the browser's own
  // error code.
  auto bad = tab->navigate("http://127.0.0.1:1/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "net::ERR_UNSAFE_PORT");

  // The tab is closed before the browser. After the browser closes, calls fail and its process
  // group must be gone.
  ASSERT_TRUE(tab->close().has_value());
  (*b)->close();
  EXPECT_FALSE((*b)->connected());
  EXPECT_FALSE((*b)->call("Browser.getVersion", Json::object(), "", 1s).has_value());
  EXPECT_TRUE(group_gone(pid));
}

}  // namespace
}  // namespace bc
