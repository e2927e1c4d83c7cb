#pragma once
// The one way request code runs blocking work (file system, child processes, libcurl, the
// browser): `co_await run_blocking(fn)` runs `fn` on the shared pool of blocking threads
// and resumes the awaiting coroutine on its own executor with fn's result. An exception
// thrown by `fn` is rethrown in the awaiting coroutine.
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
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bc {

namespace asio = boost::asio;

// The process-wide pool of blocking threads; created on first use, never destroyed.
asio::thread_pool& blocking_pool();

// Queues `task` on the blocking pool and returns at once: for work that a blocking task
// spreads over the pool (a task never waits for one it queued that has not started).
void post_blocking(std::function<void()> task);

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(ex);
        asio::post(blocking_pool(), [&, handler = std::move(handler), work = std::move(work)]() mutable {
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
