#pragma once
// The capture mutex: an asynchronous mutex that guards no data but makes the actions that
// create or rewrite items through the capture, AI and push code run one at a time.
//
// Waiting suspends the coroutine (no thread is blocked). Waiters get the mutex strictly in
// the order in which they called lock(): unlocking hands it straight to the oldest waiter.
// Holding it is a Guard, which releases it when destroyed, on every path. Any thread may
// lock and unlock; the mutex must outlive every Guard and every waiter.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace bc {

class CaptureMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns() const { return owner_ != nullptr; }
    // Releases early; the destructor then does nothing.
    void release();

   private:
    friend class CaptureMutex;
    explicit Guard(CaptureMutex* owner) : owner_(owner) {}
    CaptureMutex* owner_ = nullptr;
  };

  CaptureMutex() = default;
  CaptureMutex(const CaptureMutex&) = delete;
  CaptureMutex& operator=(const CaptureMutex&) = delete;

  // Resumes (on the awaiting coroutine's executor) once the mutex is this caller's.
  boost::asio::awaitable<Guard> lock();

  // Takes the mutex only when it is free and nobody waits; an empty Guard otherwise.
  Guard try_lock();

  // The number of coroutines waiting at this moment (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  void unlock();

  mutable std::mutex mu_;
  bool locked_ = false;
  // A suspended lock() call; resume() posts its continuation to its own executor.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct WaiterOf;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace bc
