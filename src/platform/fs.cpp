/*
 * Implements file access on POSIX descriptors. open_regular_fd checks the file type on the open
 * descriptor, and it backs open_regular, its errno form and both whole-file readers. Durable
 * writes go through replace_with: it fills a uniquely named temporary file, hard-links the old
 * file aside, renames over the target and flushes the folder. It then hands back a KeptFile that
 * later either releases the old copy or puts it back. Temporary, old-copy and mark names carry
 * this process's owner token and a counter, and parse_writer_file reads them back.
 */
#include "platform/fs.hpp"

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/owner_lock.hpp"
#include "platform/write_all.hpp"

namespace bc {
namespace {

std::string describe(const std::filesystem::path& p, int err) {
  return p.string() + ": " + std::strerror(err);
}

Result<void> write_whole(int fd, std::string_view data, const std::filesystem::path& p) {
  if (auto w = write_all(fd, data); !w) return fail(describe(p, w.error()));
  return {};
}

// The error number of the failure, 0 on success; `out` holds the bytes read.
int read_fd(int fd, std::uint64_t max_bytes, std::string& out) {
  struct stat st {};
  // Reserves only when the reported size is positive and within the limit; the loop stops at end
  // of file, not at st_size, so a size that changes after fstat does no harm.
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
    // Checked before appending, so `out` never exceeds max_bytes: with max 100, 90 bytes held and
    // a 20-byte read, 20 > 10 gives EFBIG; a file of exactly max_bytes passes, since the last read
    // returns 0.
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return EFBIG;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Shared by all threads; fetch_add makes each number distinct within the process, and the + 1
// makes the first one 1.
std::atomic<unsigned long> temp_counter{0};

// "<name>.<tag>-<owner>-<n>" beside `path`.
std::filesystem::path writer_name_for(const std::filesystem::path& path, const char* tag) {
  std::string name = path.filename().string();
  // Example: "/srv/conf.json" with tag "tmp" and the counter at 2 gives
  // "/srv/conf.json.tmp-<token>-3".
  name += std::string(".") + tag + "-" + own_token() + "-" + std::to_string(temp_counter.fetch_add(1) + 1);
  return path.parent_path() / name;
}

int open_regular_fd(const std::filesystem::path& path, Links links, UniqueFd& out) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  // O_NOFOLLOW makes a link as the last component fail the open itself.
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // NOT_REGULAR is -1, which no errno value takes, so callers can tell it from a system error.
  if (!S_ISREG(st.st_mode)) return NOT_REGULAR;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was only for the open; reads must wait for data. `out` is set only after every
  // check, so on failure the descriptor is dropped with `fd`.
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
  // Open and read failures share one error path.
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

namespace {

// Writes the temporary file through `fill`, flushes it, keeps the old file aside (or marks
// that there was none), renames the new one into place and flushes the folder; undoes
// every step on a failure.
Result<KeptFile> replace_with(const std::filesystem::path& path,
                              const std::function<Result<void>(int fd)>& fill, mode_t mode,
                              UniqueFd* keep_fd, bool mark_new) {
  const std::filesystem::path tmp = writer_name_for(path, "tmp");
  // O_EXCL: the name is this writer's alone; a leftover of a killed process is never reused.
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  // The error names the target, not the temporary name.
  if (fd.get() < 0) return fail(describe(path, errno));
  auto r = fill(fd.get());
  // fsync before the rename, so the new name never points at data held only in memory; close is
  // checked too, since it can report a failed write. With keep_fd, the descriptor stays open for
  // the caller.
  if (r && ::fsync(fd.get()) != 0) r = fail(describe(path, errno));
  if (r && !keep_fd && ::close(fd.release()) != 0) r = fail(describe(path, errno));
  if (!r) {
    ::unlink(tmp.c_str());
    return std::unexpected(r.error());
  }
  // The old file stays reachable under a name of its own until the change holds, so that
  // it can be put back whatever fails later.
  std::filesystem::path kept = writer_name_for(path, "old");
  bool had_old = true;
  // The hard link keeps the old contents reachable after the rename takes the name. ENOENT means
  // there was no old file; any other error ends the attempt.
  if (::link(path.c_str(), kept.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      ::unlink(tmp.c_str());
      return fail(describe(path, err));
    }
    had_old = false;
    kept.clear();
    // The empty mark records on disk that `path` did not exist before. Its descriptor is dropped
    // at the end of this block, but its name stays.
    if (mark_new) {
      kept = writer_name_for(path, "new");
      UniqueFd mark(::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (mark.get() < 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail(describe(path, e));
      }
    }
  }
  // The rename replaces the name in one step, so readers see either the old file or the new one.
  // On failure, the temporary file and any old copy or mark are removed, and `path` is untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (!kept.empty()) ::unlink(kept.c_str());
    return fail(describe(path, err));
  }
  KeptFile out(path, kept, had_old);
  // The change counts as done only after the folder flush; if the flush fails, put_back restores
  // the old state, and its own result is ignored here.
  if (auto synced = sync_dir(path.parent_path()); !synced) {
    (void)out.put_back();
    return std::unexpected(synced.error());
  }
  // The descriptor moves out only on success; on every failure path above it is dropped with `fd`.
  if (keep_fd) *keep_fd = std::move(fd);
  return out;
}

}  // namespace

// Moving disarms the source, so only one object can release or put back.
KeptFile::KeptFile(KeptFile&& o) noexcept
    : path_(std::move(o.path_)), kept_(std::move(o.kept_)), had_old_(o.had_old_),
      armed_(std::exchange(o.armed_, false)) {}

KeptFile& KeptFile::operator=(KeptFile&& o) noexcept {
  if (this != &o) {
    // What this object held is released first (its old copy removed) before it takes over `o`'s.
    release();
    path_ = std::move(o.path_);
    kept_ = std::move(o.kept_);
    had_old_ = o.had_old_;
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

Result<void> KeptFile::put_back() {
  if (!armed_) return {};
  // With an old file, rename moves the old copy back over `path`, and the kept name disappears.
  // Without one, the new file is removed, and a file already missing is accepted.
  const int rc = had_old_ ? ::rename(kept_.c_str(), path_.c_str()) : ::unlink(path_.c_str());
  if (rc != 0 && !(errno == ENOENT && !had_old_)) return fail(describe(path_, errno));
  // Disarmed only once the restore worked, so a failed put_back can be retried or ended with
  // forget().
  armed_ = false;
  if (!had_old_ && !kept_.empty()) ::unlink(kept_.c_str());
  return sync_dir(path_.parent_path());
}

Result<void> KeptFile::release() {
  if (!armed_) return {};
  // Disarmed first, so the destructor never retries a failed unlink.
  armed_ = false;
  if (kept_.empty() || ::unlink(kept_.c_str()) == 0 || errno == ENOENT) return {};
  return fail(describe(kept_, errno));
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent, meaning the current folder.
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(describe(d, errno));
  // A file system that cannot flush a folder (EINVAL) has nothing to wait for.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(describe(d, errno));
  return {};
}

Result<void> make_dirs_durable(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(describe(dir, ENOTDIR));
  }
  if (errno != ENOENT) return fail(describe(dir, errno));
  const std::filesystem::path parent = dir.parent_path();
  // The parent != dir check stops at the root, whose parent_path is itself.
  if (!parent.empty() && parent != dir)
    if (auto made = make_dirs_durable(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // EEXIST means the folder was made by someone else after the stat; it is accepted as it is,
    // without a flush.
    if (errno != EEXIST) return fail(describe(dir, errno));
    return {};
  }
  // The new folder is flushed, then its parent, so that its name is on disk too.
  if (auto s = sync_dir(dir); !s) return s;
  return sync_dir(parent);
}

Result<KeptFile> replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode,
                              bool mark_new) {
  return replace_with(
      path, [&](int fd) { return write_whole(fd, data, path); }, mode, nullptr, mark_new);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // The KeptFile dies here, and its destructor releases the old copy; any failure to remove that
  // copy goes unreported.
  auto kept = replace_file(path, data, mode);
  if (!kept) return std::unexpected(kept.error());
  return {};
}

Result<UniqueFd> write_file_with(const std::filesystem::path& path,
                                 const std::function<Result<void>(int fd)>& fill, mode_t mode, bool* left) {
  UniqueFd fd;
  auto kept = replace_with(path, fill, mode, &fd, false);
  // A failed write tried to remove what it made; whether it could is not known here.
  if (!kept) {
    if (left) *left = true;
    return std::unexpected(kept.error());
  }
  // Released explicitly rather than by the destructor, so a failure to remove the old copy can be
  // reported through `left`.
  if (!kept->release() && left) *left = true;
  return fd;
}

Result<void> copy_all(int from, int to, const std::filesystem::path& to_path) {
  bool kernel = true;
  for (;;) {
    if (kernel) {
      // Null offsets make copy_file_range use and advance both descriptors' file offsets. Each
      // call asks for up to 1 GiB, and 0 means `from` is at its end.
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These errors mean the kernel cannot copy between these two files; the rest of the copy
      // then goes through the buffer, and the kernel is not tried again.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ETXTBSY)
        return fail(describe(to_path, errno));
      kernel = false;  // not between these files: through the buffer instead
    }
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(describe(to_path, errno));
    }
    if (n == 0) return {};
    if (auto w = write_whole(to, std::string_view(buf, static_cast<std::size_t>(n)), to_path); !w) return w;
  }
}

std::optional<WriterFile> parse_writer_file(std::string_view name) {
  static constexpr std::pair<const char*, WriterFile::Kind> TAGS[] = {
      {".tmp-", WriterFile::Kind::temporary}, {".old-", WriterFile::Kind::old_copy}, {".new-", WriterFile::Kind::new_mark}};
  for (const auto& [tag, kind] : TAGS) {
    // rfind takes the last occurrence of the tag; a match at 0 would leave no target name.
    const std::size_t at = name.rfind(tag);
    if (at == std::string_view::npos || at == 0) continue;
    // Five bytes skip the tag itself.
    const std::string_view rest = name.substr(at + 5);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !is_owner_name(rest.substr(0, dash))) continue;
    const std::string_view digits = rest.substr(dash + 1);
    // Example: "notes.old-4242-7" gives old_copy, target "notes", owner "4242", n 7.
    if (digits.empty() || digits.size() > 18) continue;
    unsigned long n = 0;
    bool ok = true;
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    // A non-digit rejects the name for this tag only; the next tag is still tried.
    if (!ok) continue;
    return WriterFile{kind, std::string(name.substr(0, at)), std::string(rest.substr(0, dash)), n};
  }
  return std::nullopt;
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::vector<std::string>, int> folder_names(const std::filesystem::path& dir) {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::unexpected(errno);
  std::vector<std::string> out;
  // errno is reset before each readdir, because a null return means either the end or a failure,
  // and only errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(errno);
  return out;
}

}  // namespace bc
