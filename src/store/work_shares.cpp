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

void in_shares(std::size_t n, std::size_t parts, const PostTask& post,
               const std::function<void(std::size_t, std::size_t)>& work) {
  if (!post || parts <= 1) {
    work(0, n);
    return;
  }
  const std::size_t chunk = (n + parts - 1) / parts;
  WorkShares shares(post);
  for (std::size_t k = 0; k < parts; ++k) {
    const std::size_t begin = std::min(n, k * chunk), end = std::min(n, (k + 1) * chunk);
    shares.add([&work, begin, end] { work(begin, end); });
  }
  shares.finish();
}

std::size_t share_count(std::size_t n, std::size_t min_share) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(cores, (n + min_share - 1) / min_share);
}

}  // namespace bc
