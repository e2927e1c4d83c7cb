#pragma once
// The one way request code runs blocking work (file system, child processes, libcurl, the
// browser): `co_await run_blocking(fn)` runs `fn` on the shared pool of blocking threads
// and resumes the awaiting coroutine on its own executor with fn's result. An exception
// thrown by `fn` is rethrown in the awaiting coroutine.
//
// `fn` may capture the caller's locals by reference: the caller stays suspended until
// `fn` has returned. `fn` must not wait for anything that only an I/O thread can finish.

#include <exception>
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

// GCC 12 reports -Wmismatched-new-delete on every Asio coroutine frame (the frame's
// operator new and delete do match); the warning is off wherever coroutines are used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace bc {

namespace asio = boost::asio;

// The process-wide pool of blocking threads; created on first use, never destroyed.
asio::thread_pool& blocking_pool();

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
