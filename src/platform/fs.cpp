#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bc {
namespace {

std::string describe(const std::filesystem::path& p, int err) {
  return p.string() + ": " + std::strerror(err);
}

Result<void> write_all(int fd, std::string_view data, const std::filesystem::path& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(describe(p, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(describe(path, errno));
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(describe(path, EISDIR));
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(describe(path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(describe(path, errno));
  auto r = write_all(fd, data, path);
  if (::close(fd) != 0 && r) return fail(describe(path, errno));
  return r;
}

Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                          std::string_view data, mode_t mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(describe(tmp, errno));
  // An existing temporary file keeps its old mode through O_CREAT; set it again.
  fchmod(fd, mode);
  auto r = write_all(fd, data, tmp);
  if (r && ::fsync(fd) != 0) r = fail(describe(tmp, errno));
  if (::close(fd) != 0 && r) r = fail(describe(tmp, errno));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(describe(path, err));
  }
  return {};
}

}  // namespace bc
