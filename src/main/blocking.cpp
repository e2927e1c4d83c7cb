#include "main/blocking.hpp"

#include <utility>

namespace bc {

BlockingPool::BlockingPool(asio::execution_context& owner, unsigned threads)
    : asio::execution_context::service(owner), pool_(threads) {}

void BlockingPool::post(std::function<void()> task) { asio::post(pool_, std::move(task)); }

void BlockingPool::shutdown() {
  pool_.stop();
  pool_.join();
}

BlockingPool& make_blocking_pool(asio::execution_context& ioc, unsigned threads) {
  return asio::make_service<BlockingPool>(ioc, threads);
}

}  // namespace bc
