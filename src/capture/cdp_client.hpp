#pragma once
// A small client of the Chromium DevTools protocol over --remote-debugging-pipe.
//
// The browser reads commands on its descriptor 3 and writes answers and events on its
// descriptor 4; each message is one JSON text ended by a NUL byte. No debugging port is
// opened, so nothing else on the machine can drive the browser.
//
// The client is synchronous: every call blocks the calling thread until its answer arrives
// or its time is up, and nothing runs in the background. A CdpBrowser and its tabs belong to
// one thread at a time; different browsers may be used on different threads at once.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "text/json.hpp"

namespace bc {

struct BrowserLaunchOptions {
  std::filesystem::path program;
  bool headless = true;
  // The sandbox stays on; Chromium refuses to start with it as root, so `launch` turns it
  // off for a root process only.
  bool sandbox = true;
  bool ignore_certificate_errors = false;
  std::uint32_t window_width = 1280;
  std::uint32_t window_height = 900;
  // The profile folder; the browser creates it. Empty: the browser's own default.
  std::filesystem::path user_data_dir;
  // The connection counts as dead when the browser sends nothing for this long while an
  // answer is awaited.
  std::chrono::milliseconds idle_timeout{180000};
  // How long the browser may take to give its first answer.
  std::chrono::milliseconds start_timeout{30000};
  // A message longer than this breaks the connection as soon as that much of it has
  // arrived, so no more than about this much is ever held for one message. Pages are read
  // back in pieces (CdpTab::read_string), so the longest messages are screenshots: the
  // base64 of a PNG of up to 48 MiB. A screenshot of an ordinary page 16000 pixels tall at
  // the default width stays well within that; one drawn as noise at that size, or at the
  // widest window, may not, and is refused like any other message past the bound.
  std::size_t max_message_bytes = 64u << 20;
  // Further command-line switches, appended after the client's own.
  std::vector<std::string> extra_args;
};

// One running browser process and its pipe connection. Dropping it ends the browser: a
// polite Browser.close first, then the whole process group is killed, whatever state the
// browser is in. JavaScript dialogs (alert, confirm, prompt, beforeunload) are dismissed
// as soon as their event is read, so a page cannot stall on them.
class CdpBrowser {
 public:
  // Starts the browser and waits for its first answer (Browser.getVersion).
  static Result<std::unique_ptr<CdpBrowser>> launch(const BrowserLaunchOptions& options);

  ~CdpBrowser();
  CdpBrowser(const CdpBrowser&) = delete;
  CdpBrowser& operator=(const CdpBrowser&) = delete;

  // Sends one command (to the browser, or to the attached session `session` when not
  // empty) and waits for its answer. The value is the answer's `result`; a protocol error
  // becomes an Error with the browser's message. Events that arrive meanwhile are queued.
  Result<Json> call(std::string_view method, Json params, std::string_view session,
                    std::chrono::milliseconds timeout);

  // Waits until an event (a message with `method` and no `id`) matching `match` arrives and
  // returns it whole; queued events are looked at first, and those passed over on the way
  // are dropped.
  Result<Json> wait_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout);

  // From now on no call or wait of this browser or its tabs lasts past `deadline`. Once it
  // has passed the connection counts as broken and out_of_time() is true: every later call
  // fails at once, and closing kills the browser without asking it first.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  bool out_of_time() const { return out_of_time_; }

  // Ends the browser now (see the destructor). Idempotent.
  void close();

  pid_t pid() const { return child_.pid(); }
  bool connected() const { return broken_.empty(); }

 private:
  CdpBrowser(ChildProcess child, UniqueFd command_fd, UniqueFd answer_fd,
             std::chrono::milliseconds idle_timeout, std::size_t max_message_bytes);
  Result<void> send(const std::string& text, std::chrono::steady_clock::time_point deadline);
  // Reads until one whole message is buffered (then returns it parsed) or the deadline.
  Result<Json> next_message(std::chrono::steady_clock::time_point deadline);
  void on_event(const Json& event, std::chrono::steady_clock::time_point deadline);
  Error broken(std::string why);
  // The call's own deadline within the browser's; nullopt, with the connection broken,
  // when the browser's has passed.
  std::optional<std::chrono::steady_clock::time_point> call_deadline(std::chrono::milliseconds timeout);
  // After a call or wait ran out of time: breaks the connection when the browser's
  // deadline was the one that passed.
  void note_time_out();

  ChildProcess child_;
  UniqueFd command_fd_;  // our end of the browser's descriptor 3
  UniqueFd answer_fd_;   // our end of the browser's descriptor 4
  std::chrono::milliseconds idle_timeout_;
  std::size_t max_message_bytes_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool out_of_time_ = false;
  std::int64_t next_id_ = 1;
  std::string inbuf_;
  std::size_t scanned_ = 0;  // bytes of inbuf_ known to hold no NUL
  void queue_event(Json event, std::size_t text_size);

  // Events read while an answer was awaited, each with the size of its text.
  std::deque<std::pair<Json, std::size_t>> events_;
  std::size_t queued_bytes_ = 0;
  std::size_t last_message_size_ = 0;  // text size of the message next_message gave last
  std::string broken_;                 // why the connection is unusable; empty while it works
  bool closed_ = false;
};

// One tab of a CdpBrowser, attached with a flat session. The browser must outlive it.
class CdpTab {
 public:
  // Opens a new tab at `url` (Target.createTarget), attaches to it and enables the page
  // events the navigation wait needs.
  static Result<CdpTab> open(CdpBrowser& browser, std::string_view url);

  // The time-out of every later command of this tab (60 seconds at first).
  void set_default_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds default_timeout() const { return timeout_; }

  // Overrides the user agent and the Accept-Language of this tab (no platform).
  Result<void> set_user_agent(std::string_view user_agent, std::string_view accept_language);

  // Starts a navigation and waits until the browser has committed or refused it; a
  // refusal (no answer, a network error) is an Error with the browser's error text.
  Result<void> navigate(std::string_view url);
  // Waits for the load event of the last navigation. Nothing to wait for after a
  // navigation within the same document.
  Result<void> wait_for_navigation();

  // Evaluates `expression` in the page (awaiting its promise when asked) and gives back its
  // value as JSON (null for undefined). A thrown exception is an Error.
  Result<Json> evaluate(std::string_view expression, bool await_promise);

  Result<std::string> url();
  Result<std::string> title();
  // Evaluates `expression`, which must give a string, and reads that string back in
  // pieces of a million UTF-16 code units (at most 6 MiB of escaped JSON each), so that a
  // long text never arrives as one message. A text whose UTF-8 form is longer than
  // `max_bytes` is not read: the value is then nullopt. A lone surrogate arrives as U+FFFD.
  // A thrown exception, or a value that is not a string, is an Error.
  Result<std::optional<std::string>> read_string(std::string_view expression, std::uint64_t max_bytes);

  // The document's HTML as the browser serialises it, its doctype first when it has one,
  // read as read_string reads it.
  Result<std::optional<std::string>> html(std::uint64_t max_bytes);

  // Any other command of this tab's session.
  Result<Json> call(std::string_view method, Json params);

  Result<void> close();

 private:
  CdpTab(CdpBrowser& browser, std::string target_id, std::string session_id)
      : browser_(&browser), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

  CdpBrowser* browser_;
  std::string target_id_;
  std::string session_id_;
  std::string frame_id_;
  std::string loader_id_;
  std::chrono::milliseconds timeout_{60000};
};

}  // namespace bc
