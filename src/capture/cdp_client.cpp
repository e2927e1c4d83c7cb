#include "capture/cdp_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace bc {
namespace {

using clock = std::chrono::steady_clock;

// UTF-16 code units per piece of a text read back: the browser escapes every code unit
// outside ASCII as six bytes, so one piece's answer stays within 6 MiB and some framing.
constexpr std::uint64_t READ_PIECE = 1u << 20;
// Events nobody waits for (frame and lifecycle noise) are dropped, oldest first, past this
// many or this much text: a page that keeps navigating frames to long data: addresses
// would otherwise pile up gigabytes while the capture sleeps.
constexpr std::size_t MAX_QUEUED_EVENTS = 4096;
constexpr std::size_t MAX_QUEUED_BYTES = 32u << 20;

int ms_until(clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// write(2) on a pipe whose reader is gone raises SIGPIPE, which would end the whole
// program. Blocking the signal on this thread only (and consuming one we caused) keeps
// this safe without touching the process-wide disposition other code may rely on.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (caused_ && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void caused() { caused_ = true; }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool caused_ = false;
};

std::string error_text(const Json& error) {
  std::string message = value_field_str(error, "message");
  const std::string data = value_field_str(error, "data");
  if (!data.empty()) message += (message.empty() ? "" : ": ") + data;
  return message.empty() ? "The browser refused the command." : message;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CdpBrowser

CdpBrowser::CdpBrowser(ChildProcess child, UniqueFd command_fd, UniqueFd answer_fd,
                       std::chrono::milliseconds idle_timeout, std::size_t max_message_bytes)
    : child_(std::move(child)),
      command_fd_(std::move(command_fd)),
      answer_fd_(std::move(answer_fd)),
      idle_timeout_(idle_timeout),
      max_message_bytes_(max_message_bytes) {}

CdpBrowser::~CdpBrowser() { close(); }

Result<std::unique_ptr<CdpBrowser>> CdpBrowser::launch(const BrowserLaunchOptions& o) {
  if (o.program.empty()) return fail("No browser program was given.");
  if (o.window_width == 0 || o.window_height == 0) return fail("The window size must not be zero.");

  ProcessSpec spec;
  spec.argv.push_back(o.program.string());
  if (o.headless) spec.argv.push_back("--headless");
  spec.argv.push_back("--remote-debugging-pipe");
  if (!o.user_data_dir.empty()) spec.argv.push_back("--user-data-dir=" + o.user_data_dir.string());
  spec.argv.push_back("--window-size=" + std::to_string(o.window_width) + "," +
                      std::to_string(o.window_height));
  // Quiet defaults: no first-run UI, no traffic of the browser's own, nothing that would
  // make the page's rendering depend on the machine.
  for (const char* a : {"--no-first-run",
                        "--no-default-browser-check",
                        "--disable-background-networking",
                        "--disable-sync",
                        "--disable-component-update",
                        "--disable-default-apps",
                        "--disable-extensions",
                        "--disable-breakpad",
                        "--disable-crash-reporter",
                        "--disable-client-side-phishing-detection",
                        "--disable-domain-reliability",
                        "--disable-hang-monitor",
                        "--disable-prompt-on-repost",
                        "--disable-gpu",
                        "--disable-dev-shm-usage",
                        "--metrics-recording-only",
                        "--password-store=basic",
                        "--use-mock-keychain",
                        "--mute-audio",
                        "--hide-scrollbars",
                        "--force-color-profile=srgb",
                        "--disable-background-timer-throttling",
                        "--disable-renderer-backgrounding",
                        "--disable-backgrounding-occluded-windows"})
    spec.argv.push_back(a);
  if (!o.sandbox || geteuid() == 0) spec.argv.push_back("--no-sandbox");
  if (o.ignore_certificate_errors) spec.argv.push_back("--ignore-certificate-errors");
  for (const auto& a : o.extra_args) spec.argv.push_back(a);

  // The browser reads commands from its descriptor 3 (we write `to_browser`) and writes
  // its answers to 4 (we read `from_browser`).
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("Could not create a pipe: ") + std::strerror(errno));
  UniqueFd to_browser_in(fds[0]), to_browser(fds[1]);
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("Could not create a pipe: ") + std::strerror(errno));
  UniqueFd from_browser(fds[0]), from_browser_out(fds[1]);
  spec.pass_fds = {{to_browser_in.get(), 3}, {from_browser_out.get(), 4}};
  auto child = ChildProcess::spawn(spec);
  to_browser_in = UniqueFd();
  from_browser_out = UniqueFd();
  if (!child) return std::unexpected(child.error());
  fcntl(to_browser.get(), F_SETFL, fcntl(to_browser.get(), F_GETFL) | O_NONBLOCK);
  fcntl(from_browser.get(), F_SETFL, fcntl(from_browser.get(), F_GETFL) | O_NONBLOCK);

  std::unique_ptr<CdpBrowser> browser(new CdpBrowser(std::move(*child), std::move(to_browser),
                                                     std::move(from_browser), o.idle_timeout,
                                                     o.max_message_bytes));
  auto version = browser->call("Browser.getVersion", Json::object(), "", o.start_timeout);
  if (!version) {
    browser->broken("The browser did not start.");  // no polite close for a browser that never answered
    return fail("The browser did not start: " + version.error().message);
  }
  return browser;
}

Error CdpBrowser::broken(std::string why) {
  if (broken_.empty()) broken_ = std::move(why);
  return Error{broken_};
}

std::optional<clock::time_point> CdpBrowser::call_deadline(std::chrono::milliseconds timeout) {
  const auto now = clock::now();
  if (now >= deadline_) {
    note_time_out();
    return std::nullopt;
  }
  return std::min(now + timeout, deadline_);
}

void CdpBrowser::note_time_out() {
  if (clock::now() < deadline_) return;
  // An answer may still be on its way; the stream is given up with the time.
  out_of_time_ = true;
  broken("The browser ran out of time.");
}

Result<void> CdpBrowser::send(const std::string& text, clock::time_point deadline) {
  SigpipeGuard guard;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(command_fd_.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (clock::now() >= deadline) {
        // Part of a message may be in the pipe: the stream cannot be trusted any more.
        if (done > 0) return std::unexpected(broken("The browser stopped reading commands."));
        return fail("The browser did not take the command in time.");
      }
      pollfd p{command_fd_.get(), POLLOUT, 0};
      poll(&p, 1, std::min(ms_until(deadline), 1000));
      continue;
    }
    if (n < 0 && errno == EPIPE) guard.caused();
    return std::unexpected(broken("The browser closed the connection."));
  }
  return {};
}

Result<Json> CdpBrowser::next_message(clock::time_point deadline) {
  auto last_activity = clock::now();
  for (;;) {
    const std::size_t nul = inbuf_.find('\0', scanned_);
    if (nul != std::string::npos) {
      std::string_view text(inbuf_.data(), nul);
      last_message_size_ = nul;
      auto parsed = parse_json(text, JsonLimits{.max_bytes = max_message_bytes_});
      inbuf_.erase(0, nul + 1);
      scanned_ = 0;
      if (!parsed || !parsed->is_object())
        return std::unexpected(broken("The browser sent a message that is not JSON."));
      return std::move(*parsed);
    }
    scanned_ = inbuf_.size();
    if (inbuf_.size() > max_message_bytes_)
      return std::unexpected(broken("The browser sent a message that is too large."));

    const auto now = clock::now();
    const auto idle_deadline = last_activity + idle_timeout_;
    if (now >= idle_deadline) return std::unexpected(broken("The browser connection was idle for too long."));
    if (now >= deadline) return fail("Timed out waiting for the browser.");
    pollfd p{answer_fd_.get(), POLLIN, 0};
    const int pr = poll(&p, 1, std::min(ms_until(std::min(deadline, idle_deadline)), 1000) + 1);
    if (pr < 0 && errno != EINTR)
      return std::unexpected(broken(std::string("Reading from the browser failed: ") + std::strerror(errno)));
    if (pr <= 0) continue;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(answer_fd_.get(), buf, sizeof buf);
      if (n > 0) {
        inbuf_.append(buf, static_cast<std::size_t>(n));
        last_activity = clock::now();
        if (inbuf_.size() > max_message_bytes_) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n == 0) {
        if (inbuf_.find('\0', scanned_) != std::string::npos) break;  // hand out what came first
        return std::unexpected(broken("The browser closed the connection."));
      }
      return std::unexpected(broken(std::string("Reading from the browser failed: ") + std::strerror(errno)));
    }
  }
}

Result<Json> CdpBrowser::call(std::string_view method, Json params, std::string_view session,
                              std::chrono::milliseconds timeout) {
  if (!broken_.empty()) return fail(broken_);
  const auto deadline = call_deadline(timeout);
  if (!deadline) return fail(broken_);
  const std::int64_t id = next_id_++;
  Json message = Json::object();
  message["id"] = id;
  message["method"] = std::string(method);
  if (!session.empty()) message["sessionId"] = std::string(session);
  message["params"] = params.is_null() ? Json::object() : std::move(params);
  std::string text = dump_compact(message);
  text.push_back('\0');
  if (auto sent = send(text, *deadline); !sent) {
    note_time_out();
    return fail(connected() ? sent.error().message : broken_);
  }

  for (;;) {
    auto m = next_message(*deadline);
    if (!m) {
      if (connected()) note_time_out();
      if (connected()) return fail(std::string(method) + " timed out.");
      return fail(broken_);
    }
    auto it = m->find("id");
    if (it == m->end()) {
      on_event(*m, *deadline);
      queue_event(std::move(*m), last_message_size_);
      continue;
    }
    // Answers to commands that timed out earlier arrive late and are dropped.
    if (!it->is_number_integer() || it->get<std::int64_t>() != id) continue;
    if (auto err = m->find("error"); err != m->end()) return fail(error_text(*err));
    auto result = m->find("result");
    if (result == m->end()) return Json::object();
    return std::move(*result);
  }
}

Result<Json> CdpBrowser::wait_event(const std::function<bool(const Json&)>& match,
                                    std::chrono::milliseconds timeout) {
  while (!events_.empty()) {
    Json e = std::move(events_.front().first);
    queued_bytes_ -= events_.front().second;
    events_.pop_front();
    if (match(e)) return e;
  }
  if (!broken_.empty()) return fail(broken_);
  const auto deadline = call_deadline(timeout);
  if (!deadline) return fail(broken_);
  for (;;) {
    auto m = next_message(*deadline);
    if (!m) {
      if (connected()) note_time_out();
      if (connected()) return fail("Timed out waiting for the page.");
      return fail(broken_);
    }
    if (m->contains("id")) continue;
    on_event(*m, *deadline);
    if (match(*m)) return std::move(*m);
  }
}

void CdpBrowser::queue_event(Json event, std::size_t text_size) {
  while (!events_.empty() &&
         (events_.size() >= MAX_QUEUED_EVENTS || queued_bytes_ + text_size > MAX_QUEUED_BYTES)) {
    queued_bytes_ -= events_.front().second;
    events_.pop_front();
  }
  if (text_size > MAX_QUEUED_BYTES) return;
  queued_bytes_ += text_size;
  events_.emplace_back(std::move(event), text_size);
}

void CdpBrowser::on_event(const Json& event, clock::time_point deadline) {
  // An alert, confirm or prompt stops the page's scripts until someone answers it; nobody
  // is there to, so it is dismissed at once. The answer to this command is not awaited
  // (it arrives later and is dropped like any stale answer).
  if (value_field_str(event, "method") != "Page.javascriptDialogOpening") return;
  Json message = {
      {"id", next_id_++}, {"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", false}}}};
  if (const std::string session = value_field_str(event, "sessionId"); !session.empty())
    message["sessionId"] = session;
  std::string text = dump_compact(message);
  text.push_back('\0');
  (void)send(text, std::max(deadline, clock::now() + std::chrono::seconds(1)));
}

void CdpBrowser::close() {
  if (closed_) return;
  closed_ = true;
  if (broken_.empty() && !child_.exited()) {
    // Closing politely lets the browser release its profile folder cleanly.
    std::string text = R"({"id":0,"method":"Browser.close","params":{}})";
    text.push_back('\0');
    if (send(text, clock::now() + std::chrono::milliseconds(500)))
      child_.wait_until(clock::now() + std::chrono::seconds(3));
  }
  command_fd_ = UniqueFd();
  answer_fd_ = UniqueFd();
  // The browser's helpers (zygote, renderers, GPU and network services) share its group.
  child_.kill_group();
  events_.clear();
  queued_bytes_ = 0;
  inbuf_.clear();
  broken("The browser was closed.");
}

// ---------------------------------------------------------------------------------------
// CdpTab

Result<CdpTab> CdpTab::open(CdpBrowser& browser, std::string_view url) {
  const auto timeout = std::chrono::milliseconds(60000);
  auto created = browser.call("Target.createTarget", Json{{"url", std::string(url)}}, "", timeout);
  if (!created) return std::unexpected(created.error());
  const std::string target = value_field_str(*created, "targetId");
  if (target.empty()) return fail("The browser opened no tab.");
  auto attached =
      browser.call("Target.attachToTarget", Json{{"targetId", target}, {"flatten", true}}, "", timeout);
  if (!attached) return std::unexpected(attached.error());
  const std::string session = value_field_str(*attached, "sessionId");
  if (session.empty()) return fail("Could not attach to the new tab.");
  CdpTab tab(browser, target, session);
  if (auto r = tab.call("Page.enable", Json::object()); !r) return std::unexpected(r.error());
  if (auto r = tab.call("Page.setLifecycleEventsEnabled", Json{{"enabled", true}}); !r)
    return std::unexpected(r.error());
  return tab;
}

Result<Json> CdpTab::call(std::string_view method, Json params) {
  return browser_->call(method, std::move(params), session_id_, timeout_);
}

Result<void> CdpTab::set_user_agent(std::string_view user_agent, std::string_view accept_language) {
  auto r = call("Emulation.setUserAgentOverride", Json{{"userAgent", std::string(user_agent)},
                                                       {"acceptLanguage", std::string(accept_language)}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> CdpTab::navigate(std::string_view url) {
  auto r = call("Page.navigate", Json{{"url", std::string(url)}});
  if (!r) return std::unexpected(r.error());
  const std::string error = value_field_str(*r, "errorText");
  if (!error.empty()) return fail(error);
  frame_id_ = value_field_str(*r, "frameId");
  loader_id_ = value_field_str(*r, "loaderId");
  return {};
}

Result<void> CdpTab::wait_for_navigation() {
  if (loader_id_.empty()) return {};  // same-document navigation: no load event follows
  const std::string session = session_id_, frame = frame_id_, loader = loader_id_;
  auto e = browser_->wait_event(
      [&](const Json& m) {
        if (value_field_str(m, "sessionId") != session ||
            value_field_str(m, "method") != "Page.lifecycleEvent")
          return false;
        const Json& p = m.contains("params") ? m["params"] : m;
        return value_field_str(p, "name") == "load" && value_field_str(p, "loaderId") == loader &&
               (frame.empty() || value_field_str(p, "frameId") == frame);
      },
      timeout_);
  if (!e) return std::unexpected(e.error());
  return {};
}

Result<Json> CdpTab::evaluate(std::string_view expression, bool await_promise) {
  auto r = call("Runtime.evaluate", Json{{"expression", std::string(expression)},
                                         {"returnByValue", true},
                                         {"awaitPromise", await_promise}});
  if (!r) return std::unexpected(r.error());
  if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
    std::string message;
    if (ex->contains("exception")) message = value_field_str((*ex)["exception"], "description");
    if (message.empty()) message = value_field_str(*ex, "text");
    return fail(message.empty() ? "The script failed." : message);
  }
  auto obj = r->find("result");
  if (obj == r->end() || !obj->is_object()) return Json();
  auto value = obj->find("value");
  if (value == obj->end()) return Json();  // undefined, or a value JSON cannot carry (NaN, -0)
  return *value;
}

Result<std::string> CdpTab::url() {
  // Asked of the browser rather than the page, so a page whose script hangs still answers.
  auto r = browser_->call("Target.getTargetInfo", Json{{"targetId", target_id_}}, "", timeout_);
  if (!r) return std::unexpected(r.error());
  if (!r->contains("targetInfo")) return fail("The browser did not say where the tab is.");
  return value_field_str((*r)["targetInfo"], "url");
}

Result<std::string> CdpTab::title() {
  auto v = evaluate("document.title", false);
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return fail("The page has no title.");
  return v->get<std::string>();
}

Result<std::optional<std::string>> CdpTab::read_string(std::string_view expression, std::uint64_t max_bytes) {
  // The text stays in the page, held by an object the protocol hands out a handle to,
  // while it is read in pieces. Its UTF-8 length is worked out there first (TextEncoder
  // writes a lone surrogate as U+FFFD, as toWellFormed does); a text with more code units
  // than `max_bytes` is longer than that in UTF-8 too and is not even measured.
  const std::string cap = std::to_string(max_bytes);
  const std::string holder = "(()=>{const s=(" + std::string(expression) +
                             ");if(typeof s!=='string')throw new Error('The script gave no text.');"
                             "const n=s.length;return{s,n,b:n>" +
                             cap + "?n:new TextEncoder().encode(s).length}})()";
  auto held = call("Runtime.evaluate", Json{{"expression", holder}, {"returnByValue", false}});
  if (!held) return std::unexpected(held.error());
  if (auto ex = held->find("exceptionDetails"); ex != held->end()) {
    std::string message;
    if (ex->contains("exception")) message = value_field_str((*ex)["exception"], "description");
    return fail(message.empty() ? "The script failed." : message);
  }
  const std::string object = held->contains("result") ? value_field_str((*held)["result"], "objectId") : "";
  if (object.empty()) return fail("The page kept no text to read.");

  // Asks one function of the held object and gives back its value.
  const auto ask = [&](std::string_view function, Json arguments) -> Result<Json> {
    auto r = call("Runtime.callFunctionOn", Json{{"objectId", object},
                                                 {"functionDeclaration", std::string(function)},
                                                 {"arguments", std::move(arguments)},
                                                 {"returnByValue", true}});
    if (!r) return std::unexpected(r.error());
    if (r->contains("exceptionDetails")) return fail("The page's text could not be read.");
    auto obj = r->find("result");
    if (obj == r->end() || !obj->is_object() || !obj->contains("value")) return Json();
    return std::move((*obj)["value"]);
  };
  const auto read = [&]() -> Result<std::optional<std::string>> {
    auto sizes = ask("function(){return[this.n,this.b]}", Json::array());
    if (!sizes) return std::unexpected(sizes.error());
    if (!sizes->is_array() || sizes->size() != 2 || !(*sizes)[0].is_number_unsigned() ||
        !(*sizes)[1].is_number_unsigned())
      return fail("The page's text could not be read.");
    const auto units = (*sizes)[0].get<std::uint64_t>();
    const auto bytes = (*sizes)[1].get<std::uint64_t>();
    if (bytes > max_bytes) return std::optional<std::string>();
    std::string out;
    out.reserve(bytes);
    // A piece never ends between the two halves of a surrogate pair, which would reach
    // here as two lone halves.
    const std::string piece =
        "function(a,k){let e=Math.min(a+k,this.n);"
        "if(e<this.n&&(this.s.charCodeAt(e-1)&0xfc00)===0xd800)e--;"
        "return[e,this.s.slice(a,e).toWellFormed()]}";
    for (std::uint64_t at = 0; at < units;) {
      auto got = ask(piece, Json::array({Json{{"value", at}}, Json{{"value", READ_PIECE}}}));
      if (!got) return std::unexpected(got.error());
      if (!got->is_array() || got->size() != 2 || !(*got)[0].is_number_unsigned() || !(*got)[1].is_string())
        return fail("The page's text could not be read.");
      const auto end = (*got)[0].get<std::uint64_t>();
      const std::string& text = (*got)[1].get_ref<const std::string&>();
      if (end <= at || end > units) return fail("The page's text could not be read.");
      // The page's own script may have changed what the reading functions do.
      if (text.size() > max_bytes - out.size()) return std::optional<std::string>();
      out += text;
      at = end;
    }
    return std::optional<std::string>(std::move(out));
  };
  auto result = read();
  (void)call("Runtime.releaseObject", Json{{"objectId", object}});
  return result;
}

Result<std::optional<std::string>> CdpTab::html(std::uint64_t max_bytes) {
  return read_string(
      "(()=>{let s='';const d=document.doctype;if(d)s=new XMLSerializer().serializeToString(d);"
      "if(document.documentElement)s+=document.documentElement.outerHTML;return s})()",
      max_bytes);
}

Result<void> CdpTab::close() {
  auto r = browser_->call("Target.closeTarget", Json{{"targetId", target_id_}}, "", timeout_);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace bc
