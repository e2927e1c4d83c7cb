// Start-up: loads the settings, binds the listener, prints the banner, accepts
// connections until the listener fails or a stop signal comes, and hands each connection
// to serve_connection on a strand of its own, on the I/O thread with the fewest.

#include "main/server.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/browser_search.hpp"
#include "main/app_state.hpp"
#include "main/blocking.hpp"
#include "main/http_session.hpp"
#include "main/routes.hpp"
#include "platform/browser_open.hpp"
#include "platform/env.hpp"
#include "platform/owner_lock.hpp"
#include "platform/platform_name.hpp"
#include "config/config.hpp"
#include "store/item_change.hpp"
#include "store/items.hpp"
#include "main/version.hpp"

namespace bc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

void print_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// How long a stop signal waits for running requests (and their blocking work).
constexpr auto STOP_GRACE = std::chrono::seconds(5);

// --- start-up --------------------------------------------------------------------------

asio::awaitable<void> open_browser_later(std::string url) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(600));
  co_await timer.async_wait(use_tuple);
  open_in_browser(url);
}

asio::awaitable<void> minimize_console_later() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
  co_await timer.async_wait(use_tuple);
  minimize_console();
}

// Binds to the first address of `host` that accepts the bind. nullopt when none does.
asio::awaitable<std::optional<tcp::acceptor>> bind_listener(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else if (!host.empty()) {
    // The resolver runs the lookup on a thread of its own, off the I/O threads.
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (!rec)
      for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code e;
    acceptor.open(ep.protocol(), e);
    if (e) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), e);
    acceptor.bind(ep, e);
    if (e) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (e) continue;
    co_return std::optional<tcp::acceptor>(std::move(acceptor));
  }
  co_return std::nullopt;
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM || ec == asio::error::interrupted || ec == asio::error::try_again;
}

// Stops accepting at once, then gives running requests up to STOP_GRACE to finish. Files
// are only ever replaced whole, so a request still running after that leaves the old
// file or the new one.
asio::awaitable<void> stop_gracefully(tcp::acceptor& listener, const ServerInfo& info) {
  boost::system::error_code ignored;
  listener.close(ignored);
  info.stopping = true;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
  while (info.running > 0 && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(use_tuple);
  }
}

// The I/O threads' io_contexts, one each, the first running the listener and the
// start-up. A connection stays on the one it was given: a request's steps then follow one
// another on one thread, where one io_context shared by all the threads handed each step
// to another thread and woke it (a dozen wake-ups a request, most of a small reply's cost).
using IoContexts = std::vector<asio::io_context*>;

void stop_all(const IoContexts& contexts) {
  for (asio::io_context* c : contexts) c->stop();
}

asio::awaitable<void> server_main(const IoContexts& contexts, BlockingPool& blocking) {
  std::filesystem::path path = config_path();
  Config config = load_config(path);
  std::string url = "http://" + config.host + ":" + std::to_string(config.port) + "/";

  auto listener = co_await bind_listener(config.host, config.port);
  if (!listener) {
    print_line(stdout, "Bramblecove is already running at " + url + "; opening it.");
    if (config.open_browser) open_in_browser(url);
    co_return;
  }

  items_dir(config.storage);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) (void)save_config(path, config);

  print_line(stdout, "Bramblecove " + std::string(VERSION) + " for " + std::string(PLATFORM_NAME));
  print_line(stdout, "  Open:     " + url);
  print_line(stdout, "  Storage:  " + config.storage);
  print_line(stdout, "  Settings: " + path.string());
  if (auto browser = find_browser(config.browser_path))
    print_line(stdout, "  Browser:  " + browser->string());
  else
    print_line(stdout, "  Browser:  none found (pages are captured without screenshots)");
  print_line(stdout, "Close this window to stop Bramblecove.");

  PostTask helpers = [&blocking](std::function<void()> task) { blocking.post(std::move(task)); };
  auto state = std::make_shared<AppState>(path, clone_config(config), std::move(helpers));
  // Before any request: what a kill or a power cut cut off is finished or undone.
  const std::filesystem::path root = config.storage;
  // Held until the program ends, so that another one started meanwhile leaves this one's
  // temporary files of the settings alone.
  OwnerLock settings_owner;
  co_await run_blocking([&] {
    if (auto owned = OwnerLock::hold(path.parent_path()); owned) settings_owner = std::move(*owned);
    const StoreLock held = state->store().lock();
    if (auto repaired = repair_changes(held, root); !repaired)
      print_line(stderr, "Could not finish an interrupted change: " + repaired.error().message);
    remove_stale_temporaries(path.parent_path(), path.parent_path());
  });
  auto info = make_server_info(config, state);
  bool open_browser = config.open_browser;

  auto ex = co_await asio::this_coro::executor;
  if (open_browser) asio::co_spawn(ex, open_browser_later(url), asio::detached);
  if (env_lookup("BRAMBLECOVE_NO_MINIMIZE").state == EnvState::Absent)
    asio::co_spawn(ex, minimize_console_later(), asio::detached);

  std::shared_ptr<const ServerInfo> shared_info = info;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  using namespace asio::experimental::awaitable_operators;
  // Connections open on each I/O thread. A new one goes to the thread with the fewest, the
  // listener's own among equals: a client that asks one thing after another is served on
  // the thread that accepted it, its caches warm and no other thread woken.
  const auto open = std::make_shared<std::vector<std::atomic<unsigned>>>(contexts.size());
  for (;;) {
    std::size_t k = 0;
    for (std::size_t c = 1; c < contexts.size(); ++c)
      if ((*open)[c].load(std::memory_order_relaxed) < (*open)[k].load(std::memory_order_relaxed)) k = c;
    // Each connection lives on a strand of its own: the stream's time-out timer and its
    // reads and writes must never run at the same time on two threads.
    asio::io_context& home = *contexts[k];
    auto next =
        co_await (listener->async_accept(asio::make_strand(home), use_tuple) || signals.async_wait(use_tuple));
    if (next.index() == 1) {
      if (std::get<0>(std::get<1>(next))) continue;
      co_await stop_gracefully(*listener, *info);
      co_await run_blocking([&] { remove_own_upload_parts(state->config().storage); });
      break;
    }
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      if (is_transient_accept_error(ec)) {
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      print_line(stderr, "Server stopped: " + ec.message());
      break;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto strand = socket.get_executor();
    (*open)[k].fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(strand, serve_connection(std::move(socket), shared_info),
                   [open, k](const std::exception_ptr&) { (*open)[k].fetch_sub(1, std::memory_order_relaxed); });
  }
  stop_all(contexts);
}

}  // namespace

void run_server() {
  // sendfile(2) has no MSG_NOSIGNAL: a client that goes away mid-download must give EPIPE,
  // not end the process. Child processes get the default back before they start.
  std::signal(SIGPIPE, SIG_IGN);
  // By default every thread that allocates may get a heap of its own (up to eight per core),
  // and each keeps what was freed in it: with two dozen threads that is several MiB of a
  // small archive's memory. One heap per core: with two for all, the threads that build
  // the rows of a large index.json waited on each other's heap locks for most of the first
  // list (2.7 s against 1.2 s at 100,000 items, on 8 cores), for 3 MiB more at 1,000 items.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  // A reply of a few hundred KiB is built and freed by each list and search: by default a
  // block that large is mapped anew and unmapped each time, and the heap trimmed past 128
  // KiB, so every reply faulted in fresh pages (1.2 ms of a 1.7 ms list page at 1,000
  // items). Blocks below 8 MiB come from the heaps, which keep up to 16 MiB free at their top.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context ioc(1);
  // Owned by ioc: dropped with it, after the last request that could use it.
  BlockingPool& blocking = make_blocking_pool(ioc, std::max(8u, 2 * std::thread::hardware_concurrency()));
  // Declared after ioc, so destroyed before the pool they borrow.
  std::vector<std::unique_ptr<asio::io_context>> others;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  IoContexts contexts{&ioc};
  for (unsigned i = 1; i < threads; ++i) {
    others.push_back(std::make_unique<asio::io_context>(1));
    share_blocking_pool(*others.back(), blocking);
    keep_running.push_back(asio::make_work_guard(*others.back()));
    contexts.push_back(others.back().get());
  }
  asio::co_spawn(ioc, server_main(contexts, blocking), [&contexts](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        print_line(stderr, std::string("Server stopped: ") + ex.what());
      }
    }
    stop_all(contexts);
  });
  std::vector<std::thread> workers;
  for (auto& c : others) workers.emplace_back([&c] { c->run(); });
  ioc.run();
  for (auto& t : workers) t.join();
  // Blocking work still running after the stop's grace (a capture, a push) is cut off here
  // as a kill would cut it: every change is all or nothing and a cut one is repaired at the
  // next start, so the process need not wait for the work's own time limit.
  std::fflush(nullptr);
  std::_Exit(0);
}

int program_entry() {
  try {
    run_server();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace bc
