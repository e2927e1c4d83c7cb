#include "main/capture_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/blocking.hpp"

namespace bc {
namespace {

TEST(CaptureMutex, WaitersAreServedInArrivalOrderOneAtATime) {
  asio::io_context ioc;
  CaptureMutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  int max_inside = 0;

  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.owns());
  EXPECT_FALSE(mutex.try_lock().owns());

  constexpr int N = 8;
  // Waits (without blocking a thread) until `n` coroutines wait for the mutex.
  auto until_waiting = [&](std::size_t n) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (mutex.waiting() < n) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  for (int i = 0; i < N; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          // Ask only after the ones before have queued, so that the arrival order is known.
          co_await until_waiting(static_cast<std::size_t>(i));
          auto guard = co_await mutex.lock();
          int now = ++inside;
          max_inside = std::max(max_inside, now);
          order.push_back(i);
          // Hold it across a suspension so that others could overtake if the mutex let them.
          co_await run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
          --inside;
        },
        asio::detached);
  }
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await until_waiting(N);
        holder.release();
      },
      asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(mutex.try_lock().owns());
}

TEST(CaptureMutex, ReleasedWhenTheHolderFails) {
  asio::io_context ioc;
  CaptureMutex mutex;
  bool second_got_it = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        throw std::runtime_error("capture failed");
      },
      [](std::exception_ptr) {});
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        second_got_it = true;
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(second_got_it);
  EXPECT_TRUE(mutex.try_lock().owns());
}

// Waiters on strands of a multi-threaded io_context, as connections wait: each strand is
// kept alive only by the executors its coroutine holds, so a lock() that loses or drops
// one executor reference too many frees a strand in use (the sanitizers show it). Each
// waiter resumes on its own strand, and the mutex never has two holders.
TEST(CaptureMutex, WaitersOnStrandsOfManyThreads) {
  asio::io_context ioc;
  CaptureMutex mutex;
  constexpr int STRANDS = 16, ROUNDS = 40;
  std::atomic<int> inside{0}, max_inside{0}, done{0}, wrong_strand{0};
  for (int i = 0; i < STRANDS; ++i) {
    auto strand = asio::make_strand(ioc);
    asio::co_spawn(
        strand,
        [&, strand]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          for (int r = 0; r < ROUNDS; ++r) {
            auto guard = co_await mutex.lock();
            if (!strand.running_in_this_thread()) ++wrong_strand;
            const int now = ++inside;
            int seen = max_inside.load();
            while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
            // Hold it across a suspension, so the others queue up behind it.
            co_await asio::post(ex, asio::use_awaitable);
            --inside;
          }
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, STRANDS);
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(wrong_strand, 0);
  EXPECT_TRUE(mutex.try_lock().owns());
}

}  // namespace
}  // namespace bc
