#include "main/capture_mutex.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bc {

namespace asio = boost::asio;

CaptureMutex::Guard& CaptureMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void CaptureMutex::Guard::release() {
  if (owner_) {
    CaptureMutex* m = owner_;
    owner_ = nullptr;
    m->unlock();
  }
}

template <class Handler>
struct CaptureMutex::WaiterOf final : CaptureMutex::Waiter {
  WaiterOf(asio::any_io_executor e, Handler&& h) : executor(std::move(e)), handler(std::move(h)) {}
  void resume() override { asio::post(executor, std::move(handler)); }
  asio::any_io_executor executor;
  Handler handler;
};

asio::awaitable<CaptureMutex::Guard> CaptureMutex::lock() {
  // A free mutex is taken without suspending.
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (!locked_) taken = locked_ = true;
  }
  if (taken) co_return Guard(this);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Captures by reference only (rule 1 of main/blocking.hpp).
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this, &ex](auto handler) {
        std::unique_lock lock(mu_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          // Freed between the check above and here: complete through a post, so the
          // coroutine does not resume inside its own initiation.
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.push_back(std::make_unique<WaiterOf<decltype(handler)>>(ex, std::move(handler)));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

CaptureMutex::Guard CaptureMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

std::size_t CaptureMutex::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void CaptureMutex::unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The mutex stays locked: ownership passes straight to the oldest waiter, so nobody
    // can overtake it between this unlock and its resumption.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->resume();
}

}  // namespace bc
