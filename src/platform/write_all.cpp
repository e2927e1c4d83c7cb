/*
 * Writes every byte to fd, resuming after short writes and EINTR; other failures return errno,
 * earlier bytes already written.
 */
#include "platform/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace bc {

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace bc
