/*
 * Implements BlockingPool as an asio service: an owner creates its own thread_pool, a borrower
 * points at the lender's, and only the owner stops and joins it.
 */
#include "main/blocking.hpp"

#include <utility>

namespace bc {

BlockingPool::BlockingPool(asio::execution_context& owner, unsigned threads)
    : asio::execution_context::service(owner),
      own_(std::make_unique<asio::thread_pool>(threads)),
      pool_(own_.get()) {}

BlockingPool::BlockingPool(asio::execution_context& owner, BlockingPool& lender)
    : asio::execution_context::service(owner), pool_(lender.pool_) {}

void BlockingPool::post(std::function<void()> task) { asio::post(*pool_, std::move(task)); }

void BlockingPool::shutdown() {
  if (!own_) return;  // the lender stops it
  own_->stop();
  own_->join();
}

// asio::make_service throws if `ioc` already has a BlockingPool, so this must run before any
// use_service call creates the default one.
BlockingPool& make_blocking_pool(asio::execution_context& ioc, unsigned threads) {
  return asio::make_service<BlockingPool>(ioc, threads);
}

void share_blocking_pool(asio::execution_context& ioc, BlockingPool& lender) {
  asio::make_service<BlockingPool>(ioc, lender);
}

}  // namespace bc
