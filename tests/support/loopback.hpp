#pragma once
// Loopback addresses for tests of what the program does when a service cannot be reached.

#include <cstdint>

namespace bc::test {

// A loopback port that nothing listens on: one the system just gave out and took back, so
// a connection to it is refused (unless another process takes it meanwhile, which the
// tests accept as unlikely).
std::uint16_t dead_port();

}  // namespace bc::test
