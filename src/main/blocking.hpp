#pragma once
// The one way request code runs blocking work (file system, child processes, libcurl, the
// browser): `co_await run_blocking(fn)` runs `fn` on the blocking pool of the io_context
// the awaiting coroutine runs on, and resumes that coroutine on its own executor with fn's
// result. An exception thrown by `fn` is rethrown in the awaiting coroutine.
//
// `fn` may capture the caller's locals by reference: the caller stays suspended until
// `fn` has returned. `fn` must not wait for anything that only an I/O thread can finish.
//
// The rules of the asynchronous core. GCC 12 gets the lifetimes of some temporaries in
// coroutines wrong; every coroutine of the program keeps to these three rules, which keep
// those faults out of reach:
//
// 1. An initiation lambda given to async_initiate (a completion handler being set up)
//    captures by reference only, never an executor or other object with a reference
//    count by value: GCC 12 may destroy a lambda temporary of a co_await expression
//    twice, and a copied strand executor then drops one reference to the connection's
//    strand too many. Copy what must outlive the initiation inside its body.
// 2. No co_await inside a conditional expression (`c ? co_await a : co_await b`): GCC 12
//    destroys the chosen result too early. Assign in an if/else instead.
// 3. A lambda that is a coroutine is named (`auto step = [&](...) -> awaitable<T> {...};`)
//    and lives in the scope that awaits it. A coroutine's frame refers to the lambda
//    object for its captures, so a temporary lambda, called in place, leaves the frame
//    pointing at a dead object once the full expression ends. (co_spawn given the lambda
//    itself, not called, keeps it alive.)

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bc {

namespace asio = boost::asio;

// The pool of blocking threads of an io_context: the server makes it with its thread count
// (make_blocking_pool) and lends it to its other io_contexts (share_blocking_pool); an
// io_context without one (a test's) gets one of DEFAULT_THREADS on first use. When the
// io_context that owns the pool is destroyed, tasks not yet started are dropped and those
// running are waited for, so none outlives the coroutine frames that its captures point
// into; an io_context that borrows it must be destroyed first.
class BlockingPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  static constexpr unsigned DEFAULT_THREADS = 8;

  explicit BlockingPool(asio::execution_context& owner, unsigned threads = DEFAULT_THREADS);
  // The pool of `lender` for `owner` as well.
  BlockingPool(asio::execution_context& owner, BlockingPool& lender);

  asio::thread_pool& pool() { return *pool_; }
  // Queues `task` and returns at once: for work that a blocking task spreads over the pool
  // (a task never waits for one it queued that has not started). Any thread.
  void post(std::function<void()> task);

 private:
  void shutdown() override;
  std::unique_ptr<asio::thread_pool> own_;  // null in a borrower
  asio::thread_pool* pool_;
};

// Gives `ioc` its blocking pool of `threads` threads. Call before anything runs on `ioc`.
BlockingPool& make_blocking_pool(asio::execution_context& ioc, unsigned threads);
// Gives `ioc` the blocking pool of another io_context. Call before anything runs on `ioc`.
void share_blocking_pool(asio::execution_context& ioc, BlockingPool& lender);

// The blocking pool of the io_context behind `ex`.
template <class Executor>
BlockingPool& blocking_pool_of(const Executor& ex) {
  asio::execution_context& owner = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingPool>(owner);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  asio::thread_pool& pool = blocking_pool_of(ex).pool();
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(ex);
        asio::post(pool, [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto home = work.get_executor();
          work.reset();
          asio::post(home, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace bc
