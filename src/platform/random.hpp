#pragma once
// The program's one source of random numbers, for item ids, temporary file names and
// multipart boundaries. The numbers come from the operating system's cryptographic source,
// so two processes started at the same moment never pick the same names. Safe from any
// thread; holds no state.

#include <cstddef>
#include <cstdint>

namespace bc {

// Fills `size` bytes at `out`. Never fails: when the kernel's source cannot answer (its pool
// was never ready), std::random_device fills the rest.
void random_bytes(void* out, std::size_t size);

std::uint32_t random_u32();
std::uint64_t random_u64();

}  // namespace bc
