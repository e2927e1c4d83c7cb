/*
 * Fills buffers from getrandom, looping because a call may return fewer bytes than asked, and on
 * any error but EINTR hands the rest to std::random_device.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace bc {

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(p + got, size - got, 0);
    if (n >= 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    thread_local std::random_device rd;
    while (got < size) {
      const auto v = static_cast<std::uint32_t>(rd());
      // The last chunk may be short: 6 bytes take 4, then 2.
      const std::size_t take = std::min(sizeof v, size - got);
      std::memcpy(p + got, &v, take);
      got += take;
    }
  }
}

std::uint32_t random_u32() {
  std::uint32_t v;
  random_bytes(&v, sizeof v);
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes(&v, sizeof v);
  return v;
}

}  // namespace bc
