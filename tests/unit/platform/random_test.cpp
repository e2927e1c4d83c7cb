#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace bc {
namespace {

// Large and odd-sized requests are filled to their last byte (getrandom may answer a
// request in parts).
TEST(Random, FillsEveryByteOfLargeAndOddBuffers) {
  for (std::size_t size : {1u, 7u, 4096u, 1u << 20}) {
    std::vector<unsigned char> buf(size + 1, 0);
    random_bytes(buf.data(), size);
    EXPECT_EQ(buf[size], 0) << "wrote past the end";
    if (size >= 4096) {
      // Of 256 bytes about one is zero; a part left unfilled shows as a run of them.
      const auto tail = std::count(buf.end() - 257, buf.end() - 1, 0);
      EXPECT_LT(tail, 16) << size;
      EXPECT_LT(std::count(buf.begin(), buf.end() - 1, 0), static_cast<long>(size / 64)) << size;
    }
  }
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_u64());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace bc
