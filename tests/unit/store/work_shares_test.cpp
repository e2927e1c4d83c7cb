/*
 * Runs WorkShares and in_shares against posters that behave in different ways: a real thread pool,
 * a poster that throws, one that holds tasks until later, and an empty one. Work is split into
 * pieces that both the caller and any posted helpers may take. Whatever the poster does, every
 * piece must run exactly once before finish or in_shares returns, and an exception thrown by a
 * piece must reach the caller only after the other pieces ran. Pool supplies the multithreaded
 * poster: its post() hands out a PostTask that queues work for n worker threads.
 */
#include "store/work_shares.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bc {
namespace {

// A pool of `n` threads that run whatever is posted, as the server's blocking pool does.
class Pool {
 public:
  // Each worker takes tasks from the back of the queue, so the most recently posted task runs
  // first, and it runs each task outside the lock.
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
            // A worker exits only when the queue is empty, so after stop is set the tasks already
            // queued still run.
            if (tasks_.empty()) return;
            task = std::move(tasks_.back());
            tasks_.pop_back();
          }
          task();
        }
      });
  }
  // Sets stop under the lock before notifying, so no worker can miss the wakeup, then joins each
  // worker once the queue is drained.
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The PostTask captures this, so the Pool must outlive every copy of it and every share that
  // posts through it.
  PostTask post() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      cv_.notify_one();
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

TEST(WorkShares, EveryPieceRunsOnceWhoeverTakesIt) {
  Pool pool(4);
  const PostTask pooled = pool.post();
  // A poster that throws leaves the caller to run every piece itself.
  const PostTask throwing = [](std::function<void()>) { throw std::runtime_error("pool gone"); };
  std::vector<std::function<void()>> held;  // run only after the shares are gone
  // Tasks are only stored here and run after the shares object has been destroyed.
  const PostTask late = [&](std::function<void()> task) { held.push_back(std::move(task)); };
  const struct {
    const char* what;
    const PostTask* post;
    std::size_t max_waiting;
  } cases[] = {
      {"no helpers", nullptr, SIZE_MAX}, {"a pool", &pooled, SIZE_MAX},  {"a pool, few waiting", &pooled, 2},
      {"posting throws", &throwing, SIZE_MAX}, {"helpers that start late", &late, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters are atomic because pieces may run on pool threads at the same time.
    std::vector<std::atomic<int>> runs(500);
    {
      // A default-constructed PostTask is empty and stands for "no helpers".
      const PostTask none;
      WorkShares shares(c.post ? *c.post : none, c.max_waiting);
      for (auto& r : runs) shares.add([&r] { ++r; });
      shares.finish();
    }
    for (auto& task : held) task();  // each finds its piece taken
    held.clear();
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
  }
}

TEST(WorkShares, FinishThrowsThePiecesErrorAfterTheRestRan) {
  Pool pool(3);
  const PostTask post = pool.post();
  std::atomic<int> ran{0};
  WorkShares shares(post);
  for (int i = 0; i < 100; ++i)
    shares.add([&ran, i] {
      if (i == 37) throw std::runtime_error("piece 37");
      ++ran;
    });
  EXPECT_THROW(shares.finish(), std::runtime_error);
  // Piece 37 throws, yet the other 99 pieces all ran before finish rethrew.
  EXPECT_EQ(ran.load(), 99);
}

TEST(InShares, CoversTheRangeOnceInShares) {
  Pool pool(4);
  const PostTask post = pool.post();
  // Covers n = 0 and more parts than indices, as well as even and uneven splits.
  for (const std::size_t n : {0u, 1u, 7u, 1000u}) {
    for (const std::size_t parts : {1u, 3u, 8u}) {
      std::vector<std::atomic<int>> seen(n);
      in_shares(n, parts, post, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++seen[i];
      });
      for (const auto& s : seen) ASSERT_EQ(s.load(), 1) << n << " in " << parts;
    }
  }
}

// Helpers that run only after the call returned, posts that throw, helpers that are never
// run, and a chunk that throws: each index is still worked on once, by the time the call
// returns, and the error reaches the caller.
TEST(InShares, WhateverThePosterDoesEachIndexRunsOnceBeforeItReturns) {
  std::vector<std::function<void()>> held;
  int posts = 0;
  const std::vector<std::pair<const char*, PostTask>> posters = {
      {"held", [&](std::function<void()> task) { held.push_back(std::move(task)); }},
      {"throws", [&](std::function<void()>) { throw std::runtime_error("no thread"); }},
      {"every other held", [&](std::function<void()> task) {
         // Odd-numbered posts throw and even-numbered ones are held, so both kinds of failure
         // happen within one call.
         if (++posts % 2) throw std::runtime_error("no thread");
         held.push_back(std::move(task));
       }},
  };
  for (const auto& [name, post] : posters) {
    for (const std::size_t n : {2u, 100u, 5000u}) {
      // Plain ints are enough here: none of these posters runs anything concurrently.
      auto seen = std::make_unique<std::vector<int>>(n);
      in_shares(n, 8, post, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++(*seen)[i];
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*seen)[i], 1) << name << " " << n << " at " << i;
      seen.reset();  // a late helper must not touch it
      // Uses an index rather than iterators because a held task may push more tasks; the size is
      // read again each round, so the new tasks run too.
      for (std::size_t k = 0; k < held.size(); ++k) held[k]();  // may post more
      held.clear();
    }
  }
  Pool pool(3);
  std::atomic<int> ran{0};
  EXPECT_THROW(in_shares(1000, 4, pool.post(),
                         [&](std::size_t begin, std::size_t end) {
                           // Only the chunk that contains index 500 throws; the other chunks still
                           // count their indices.
                           if (begin <= 500 && 500 < end) throw std::runtime_error("chunk of 500");
                           ran += static_cast<int>(end - begin);
                         }),
               std::runtime_error);
  EXPECT_GT(ran.load(), 0);
}

}  // namespace
}  // namespace bc
