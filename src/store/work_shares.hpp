#pragma once
// Work handed out in pieces to helper threads, so that no thread ever waits for a piece
// that no thread has begun: each piece is run by whichever comes first, a helper it was
// posted to or the thread that handed it out. Reading a large index.json builds its rows
// this way (WorkShares); a search scores its rows over a range (in_shares).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace bc {

// Runs a task on another thread, later (a pool of blocking threads). May also never run
// it, or throw: whatever was not started is done by the thread that posted it.
using PostTask = std::function<void(std::function<void()>)>;

// One piece of work per add(); finish() runs here what no helper has begun and waits for
// the rest. Helpers take the pieces in the order added, each as many as it finds; one is
// posted only while fewer than one per core (but the owner's) are at work. A helper task
// that starts after every piece was taken touches only what it holds, so the pieces may
// use whatever their owner keeps alive until finish() returns.
// Not thread-safe: one thread adds and finishes.
class WorkShares {
 public:
  // Without `post` every piece runs inside add(). With `max_waiting`, add() runs the
  // oldest pieces no helper has begun while more than that many wait.
  explicit WorkShares(const PostTask& post, std::size_t max_waiting = SIZE_MAX);
  // Finishes what was added and not finished, dropping any exception of it.
  ~WorkShares();
  WorkShares(const WorkShares&) = delete;
  WorkShares& operator=(const WorkShares&) = delete;

  void add(std::function<void()> piece);
  // Runs what no helper has begun, waits for every piece, and throws the first exception
  // a piece threw.
  void finish();

 private:
  struct State;
  const PostTask& post_;
  const std::size_t max_waiting_;
  std::shared_ptr<State> state_;
};

// Runs work(begin, end) over [0, n) in chunks, on this thread and on at most `parts` - 1
// helpers posted to `post`, each chunk once, and waits for all of them; an exception of a
// chunk is thrown here (after the other chunks ran). A helper that starts after every
// chunk was claimed touches nothing of the call.
void in_shares(std::size_t n, std::size_t parts, const PostTask& post,
               const std::function<void(std::size_t, std::size_t)>& work);

// How many shares `n` pieces of work of `min_share` or more each make: one per core at
// most (the blocking pool has more threads than that).
std::size_t share_count(std::size_t n, std::size_t min_share);

}  // namespace bc
