#include "main/blocking.hpp"

#include <algorithm>
#include <thread>

namespace bc {

asio::thread_pool& blocking_pool() {
  // Leaked on purpose: request tasks may still be using it while the process exits.
  static asio::thread_pool* pool =
      new asio::thread_pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

void post_blocking(std::function<void()> task) { asio::post(blocking_pool(), std::move(task)); }

}  // namespace bc
