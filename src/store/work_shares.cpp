#include "store/work_shares.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bc {

struct WorkShares::State {
  struct Piece {
    std::function<void()> work;
    std::atomic<bool> taken{false};
  };
  std::mutex mu;
  std::condition_variable finished;
  std::size_t done = 0;      // guarded by mu: pieces run to their end
  std::exception_ptr error;  // guarded by mu; the first piece that threw
  std::vector<std::shared_ptr<Piece>> pieces;  // the owner's alone

  // Runs `p` when no one has taken it yet.
  void take(Piece& p) {
    if (p.taken.exchange(true)) return;
    std::exception_ptr thrown;
    try {
      p.work();
    } catch (...) {
      thrown = std::current_exception();
    }
    p.work = nullptr;  // what it held goes now, not with the last task that holds it
    std::lock_guard lock(mu);
    if (thrown && !error) error = thrown;
    ++done;
    finished.notify_all();
  }
};

WorkShares::WorkShares(const PostTask& post, std::size_t max_waiting)
    : post_(post), max_waiting_(max_waiting), state_(std::make_shared<State>()) {}

WorkShares::~WorkShares() {
  try {
    finish();
  } catch (...) {
    // the owner left early (it threw itself); the pieces are done, their error dropped
  }
}

void WorkShares::add(std::function<void()> piece) {
  State& s = *state_;
  auto p = std::make_shared<State::Piece>();
  p->work = std::move(piece);
  s.pieces.push_back(p);
  bool posted = false;
  if (post_) {
    try {
      post_([state = state_, p] { state->take(*p); });
      posted = true;
    } catch (const std::exception&) {
      // not handed over: run here
    }
  }
  if (!posted) {
    s.take(*p);
    return;
  }
  while (waiting_from_ < s.pieces.size() && s.pieces.size() - waiting_from_ > max_waiting_)
    s.take(*s.pieces[waiting_from_++]);
  while (waiting_from_ < s.pieces.size() && s.pieces[waiting_from_]->taken) ++waiting_from_;
}

void WorkShares::finish() {
  State& s = *state_;
  for (std::size_t k = waiting_from_; k < s.pieces.size(); ++k) s.take(*s.pieces[k]);
  waiting_from_ = s.pieces.size();
  std::unique_lock lock(s.mu);
  s.finished.wait(lock, [&] { return s.done == s.pieces.size(); });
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
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(cores, (n + min_share - 1) / min_share);
}

}  // namespace bc
