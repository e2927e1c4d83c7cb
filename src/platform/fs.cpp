#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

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

// The error number of the failure, 0 on success; `out` holds the bytes read.
int read_fd(int fd, std::uint64_t max_bytes, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= max_bytes)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return EFBIG;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::atomic<unsigned long> temp_counter{0};

std::filesystem::path temp_name_for(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1) + 1);
  return path.parent_path() / name;
}

int open_regular_fd(const std::filesystem::path& path, Links links, UniqueFd& out) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return NOT_REGULAR;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  out = std::move(fd);
  return 0;
}

std::string error_text(int err) {
  return err == NOT_REGULAR ? std::string("Not a regular file")
                            : std::error_code(err, std::generic_category()).message();
}

}  // namespace

Result<UniqueFd> open_regular(const std::filesystem::path& path, Links links) {
  UniqueFd fd;
  if (int err = open_regular_fd(path, links, fd); err != 0)
    return fail(path.string() + ": " + error_text(err));
  return fd;
}

std::expected<UniqueFd, int> open_regular_errno(const std::filesystem::path& path, Links links) {
  UniqueFd fd;
  if (int err = open_regular_fd(path, links, fd); err != 0) return std::unexpected(err);
  return fd;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  UniqueFd fd;
  int err = open_regular_fd(path, Links::follow, fd);
  std::string out;
  if (err == 0) err = read_fd(fd.get(), max_bytes, out);
  if (err != 0) return fail(path.string() + ": " + error_text(err));
  return out;
}

Result<std::string> read_file_plain_error(const std::filesystem::path& path) {
  UniqueFd fd;
  int err = open_regular_fd(path, Links::follow, fd);
  std::string out;
  if (err == 0) err = read_fd(fd.get(), std::numeric_limits<std::uint64_t>::max(), out);
  if (err != 0) return fail(error_text(err));
  return out;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::filesystem::path tmp = temp_name_for(path);
  // O_EXCL: the name is this writer's alone; a leftover of a killed process is never reused.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(describe(path, errno));
  auto r = write_all(fd.get(), data, path);
  if (r && ::fsync(fd.get()) != 0) r = fail(describe(path, errno));
  if (::close(fd.release()) != 0 && r) r = fail(describe(path, errno));
  if (r && std::rename(tmp.c_str(), path.c_str()) != 0) r = fail(describe(path, errno));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

Result<UniqueFd> write_file_with(const std::filesystem::path& path,
                                 const std::function<Result<void>(int fd)>& fill, mode_t mode) {
  const std::filesystem::path tmp = temp_name_for(path);
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(describe(path, errno));
  auto r = fill(fd.get());
  if (r && ::fsync(fd.get()) != 0) r = fail(describe(path, errno));
  if (r && std::rename(tmp.c_str(), path.c_str()) != 0) r = fail(describe(path, errno));
  if (!r) {
    ::unlink(tmp.c_str());
    return std::unexpected(r.error());
  }
  return fd;
}

}  // namespace bc
