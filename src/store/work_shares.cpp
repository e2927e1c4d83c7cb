#include "store/work_shares.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bc {
namespace {

std::size_t core_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

// The pieces wait in a queue that the owner fills and helpers empty. Waking a pool thread
// costs its waker a system call, so a helper is posted only while fewer than one per core
// (but the owner's) are at work; each takes piece after piece until the queue is empty.
struct WorkShares::State {
  explicit State(std::size_t max_helpers) : max_helpers(max_helpers) {}
  const std::size_t max_helpers;
  std::mutex mu;
  std::condition_variable finished;
  std::deque<std::function<void()>> waiting;  // guarded by mu: added, not begun
  std::size_t added = 0, done = 0;            // guarded by mu: pieces added, run to their end
  std::size_t helpers = 0;                    // guarded by mu: helpers posted and not returned
  std::exception_ptr error;                   // guarded by mu; the first piece that threw

  // Runs the oldest waiting piece; false when none waits.
  bool run_one() {
    std::function<void()> work;
    {
      std::lock_guard lock(mu);
      if (waiting.empty()) return false;
      work = std::move(waiting.front());
      waiting.pop_front();
    }
    std::exception_ptr thrown;
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    work = nullptr;  // what it held goes now
    std::lock_guard lock(mu);
    if (thrown && !error) error = thrown;
    if (++done == added) finished.notify_all();
    return true;
  }

  void help() {
    for (;;) {
      while (run_one()) {}
      std::lock_guard lock(mu);
      if (waiting.empty()) {  // checked under the lock that add() posts under
        --helpers;
        return;
      }
    }
  }
};

WorkShares::WorkShares(const PostTask& post, std::size_t max_waiting)
    : post_(post),
      max_waiting_(max_waiting),
      state_(std::make_shared<State>(core_count() - 1)) {}

WorkShares::~WorkShares() {
  try {
    finish();
  } catch (...) {
    // the owner left early (it threw itself); the pieces are done, their error dropped
  }
}

void WorkShares::add(std::function<void()> piece) {
  State& s = *state_;
  bool recruit = false;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(s.mu);
    s.waiting.push_back(std::move(piece));
    ++s.added;
    waiting = s.waiting.size();
    if (post_ && s.helpers < s.max_helpers) {
      ++s.helpers;
      recruit = true;
    }
  }
  if (recruit) {
    try {
      post_([state = state_] { state->help(); });
    } catch (const std::exception&) {
      std::lock_guard lock(s.mu);  // not handed over: the owner runs what waits
      --s.helpers;
    }
  }
  const std::size_t keep = post_ ? max_waiting_ : 0;  // without helpers each piece runs now
  while (waiting-- > keep && s.run_one()) {}
}

void WorkShares::finish() {
  State& s = *state_;
  while (s.run_one()) {}
  std::unique_lock lock(s.mu);
  s.finished.wait(lock, [&] { return s.done == s.added; });
  if (s.error) std::rethrow_exception(std::exchange(s.error, nullptr));
}

namespace {

// One in_shares call: the range is claimed a chunk at a time by the caller and by the
// helpers it recruits, so a helper that starts late takes less, and no thread waits for a
// chunk that nobody has begun. Waking a pool thread costs its waker a system call, so the
// caller posts one helper and each helper posts up to two more: the caller starts its own
// chunks after one post, not after one per helper.
struct ChunkRun : std::enable_shared_from_this<ChunkRun> {
  ChunkRun(std::size_t n, std::size_t chunk, std::size_t helpers, PostTask post,
           const std::function<void(std::size_t, std::size_t)>& work)
      : n(n), chunk(chunk), helpers_left(static_cast<long>(helpers)), post(std::move(post)), work(work) {}

  const std::size_t n, chunk;
  std::atomic<std::size_t> next{0};  // the first index nobody has claimed
  std::atomic<long> helpers_left;    // helpers still to be posted
  const PostTask post;               // a copy: a helper may run after the call returned
  // Called only for a claimed chunk, and every claimed chunk is done before the call
  // returns: so the caller's `work` outlives every use.
  const std::function<void(std::size_t, std::size_t)>& work;
  std::mutex mu;
  std::condition_variable finished;
  std::size_t done = 0;      // guarded by mu: indexes whose chunk has run
  std::exception_ptr error;  // guarded by mu: the first a chunk threw

  void recruit(int count) {
    for (int k = 0; k < count; ++k) {
      if (next.load(std::memory_order_relaxed) >= n) return;
      if (helpers_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
      try {
        post([self = shared_from_this()] {
          if (self->next.load(std::memory_order_relaxed) >= self->n) return;  // all claimed
          self->recruit(2);
          self->run_chunks();
        });
      } catch (const std::exception&) {
        return;  // not handed over: the threads at work do it
      }
    }
  }

  void run_chunks() {
    for (;;) {
      const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= n) return;
      const std::size_t end = std::min(n, begin + chunk);
      std::exception_ptr thrown;
      try {
        work(begin, end);
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard lock(mu);
      if (thrown && !error) error = thrown;
      done += end - begin;
      if (done == n) finished.notify_all();
    }
  }
};

}  // namespace

void in_shares(std::size_t n, std::size_t parts, const PostTask& post,
               const std::function<void(std::size_t, std::size_t)>& work) {
  if (!post || parts <= 1 || n <= 1) {
    work(0, n);
    return;
  }
  // Four chunks a thread: enough for the threads that start late to even out.
  const std::size_t chunk = std::max<std::size_t>(1, n / (parts * 4));
  auto run = std::make_shared<ChunkRun>(n, chunk, parts - 1, post, work);
  run->recruit(1);
  run->run_chunks();
  std::unique_lock lock(run->mu);
  run->finished.wait(lock, [&] { return run->done == n; });
  if (run->error) std::rethrow_exception(run->error);
}

std::size_t share_count(std::size_t n, std::size_t min_share) {
  return std::min<std::size_t>(core_count(), (n + min_share - 1) / min_share);
}

}  // namespace bc
