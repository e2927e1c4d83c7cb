/*
 * Reads a whole file with POSIX calls, so that any failure is reported as the system's error text
 * for the failing call.
 */
#include "ai/read_whole.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace bc {
namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  // The fstat size only sets the reservation. Reading goes on until end of file, so a file
  // reported with size 0 is still read whole.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  // Directories are refused with EISDIR's text before any read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(os_error(EISDIR));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace bc
