#pragma once
// The memory a running process holds, as /proc shows it: for tests that bound what one
// request of the program may take. Under AddressSanitizer (support/sanitizer.hpp) the
// figures include its shadow memory and the quarantine of freed blocks.

#include <sys/types.h>

#include <cstdint>

namespace bc::test {

// The process's resident memory now (VmRSS), in bytes; 0 when it cannot be read.
std::uint64_t resident_bytes(pid_t pid);

// The most resident memory the process has held so far (VmHWM), in bytes; 0 when it
// cannot be read.
std::uint64_t peak_resident_bytes(pid_t pid);

}  // namespace bc::test
