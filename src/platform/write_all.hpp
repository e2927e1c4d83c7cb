#pragma once
// Writing a whole buffer to a descriptor. Safe from any thread; no state of its own.

#include <expected>
#include <string_view>

namespace bc {

// Writes all of `data` to the blocking descriptor `fd`, going on after short writes and
// interrupted calls. On failure the error number of the failing write; how much was
// written before it is unknown to the caller.
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace bc
