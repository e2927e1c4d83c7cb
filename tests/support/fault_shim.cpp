// A preloaded library that injects faults into the write path of the program under test.
//
// Preload it (LD_PRELOAD) into the program and name a control file in BC_FAULT_CONTROL.
// Only calls that write under one of the control file's prefixes count: opens with
// O_CREAT or write access, write, pwrite, writev, copy_file_range, sendfile, fsync,
// fdatasync, sync_file_range, ftruncate, fallocate, rename(at)(2), link(at), mkdir(at), and,
// when the control file asks for them, the removals unlink(at), rmdir and remove.
// An fd's path is read from /proc/self/fd. The control file is read again whenever its
// inode, size or time changes (write it to a temporary name and rename it over), so one
// running program can be swept without a restart. Its lines, each "key=value":
//
//   gen=<n>        a new value starts counting calls from 1 again
//   prefix=<path>  a folder whose calls count (repeatable)
//   trace=<path>   every counted call is appended here, one line each:
//                  "<n>\t<call>\t<path>\t<second path>\t<dir|->\t<result>"
//   mode=count | fail | full | short | eintr | kill | dead
//   at=<n>         the call the mode acts on (1 = the first counted call)
//   errno=<e>      the error of modes fail and dead (default EIO)
//   no_copy_file_range=1   copy_file_range answers ENOSYS, as on old kernels
//   removals=1     removals count (and fail, and kill) too
//
// fail: call n fails with errno and does nothing. full: call n fails with ENOSPC, and from
// then on every write, create, mkdir, link and copy does too. short: call n, if it writes,
// writes half of what it was given. eintr: call n, if it writes, fails with EINTR. kill:
// the process sends itself SIGKILL just before call n (as the first process of a process
// namespace, which that signal cannot end from inside, it ends at once with exit_group).
// dead: call n and every counted call after it fail with errno, as a disk that stopped
// answering, until the control file changes.
//
// Only the program named by BC_FAULT_EXE (its /proc/self/exe) is affected; the children it
// starts (the browser, ffmpeg, helpers) are left alone. The library does its own I/O
// through syscall(2), so none of it is seen or counted, and it allocates nothing after the
// first load.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MAX_PREFIXES = 8;
constexpr int PATH_LEN = 4096;

enum class Mode { count, fail, full, short_write, eintr, kill, dead };

// What kind of call, for the modes that act only on some.
enum class Kind { write, create, flush, rename, remove, other };

struct Control {
  long gen = -1;
  char prefixes[MAX_PREFIXES][PATH_LEN] = {};
  int n_prefixes = 0;
  char trace[PATH_LEN] = {};
  Mode mode = Mode::count;
  long at = 0;
  int err = EIO;
  bool no_copy_file_range = false;
  bool removals = false;
};

pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
Control control;        // guarded by mu
long counter = 0;       // guarded by mu: counted calls since the last change of gen
bool disk_full = false; // guarded by mu
struct { unsigned long ino = 0; long size = -1; long mtime_ns = 0; } seen;  // guarded by mu
char control_path[PATH_LEN] = {};
bool active = false;

long sys_open(const char* path, int flags, int mode = 0) {
  return syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
}

void sys_write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    long w = syscall(SYS_write, fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void copy_str(char* to, const char* from, size_t len) {
  size_t n = strnlen(from, len - 1);
  memcpy(to, from, n);
  to[n] = 0;
}

// Parses the control file; called with mu held.
void reload_locked() {
  struct stat st {};
  if (syscall(SYS_newfstatat, AT_FDCWD, control_path, &st, 0) != 0) {
    if (seen.size != -1) {
      control = Control();
      seen = {};
    }
    return;
  }
  const long mtime = st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
  if (st.st_ino == seen.ino && st.st_size == seen.size && mtime == seen.mtime_ns) return;
  long fd = sys_open(control_path, O_RDONLY);
  if (fd < 0) return;
  static char buf[65536];
  long len = 0, r;
  while (len < static_cast<long>(sizeof buf) - 1 &&
         (r = syscall(SYS_read, fd, buf + len, sizeof buf - 1 - len)) > 0)
    len += r;
  syscall(SYS_close, fd);
  buf[len] = 0;
  seen = {st.st_ino, st.st_size, mtime};
  Control next;
  next.gen = 0;
  for (char* line = buf; line && *line;) {
    char* end = strchr(line, '\n');
    if (end) *end = 0;
    char* eq = strchr(line, '=');
    if (eq) {
      *eq = 0;
      const char* k = line;
      const char* v = eq + 1;
      if (!strcmp(k, "gen")) next.gen = atol(v);
      else if (!strcmp(k, "prefix") && next.n_prefixes < MAX_PREFIXES)
        copy_str(next.prefixes[next.n_prefixes++], v, PATH_LEN);
      else if (!strcmp(k, "trace")) copy_str(next.trace, v, PATH_LEN);
      else if (!strcmp(k, "at")) next.at = atol(v);
      else if (!strcmp(k, "errno")) next.err = atoi(v);
      else if (!strcmp(k, "no_copy_file_range")) next.no_copy_file_range = atoi(v) != 0;
      else if (!strcmp(k, "removals")) next.removals = atoi(v) != 0;
      else if (!strcmp(k, "mode")) {
        if (!strcmp(v, "fail")) next.mode = Mode::fail;
        else if (!strcmp(v, "full")) next.mode = Mode::full;
        else if (!strcmp(v, "short")) next.mode = Mode::short_write;
        else if (!strcmp(v, "eintr")) next.mode = Mode::eintr;
        else if (!strcmp(v, "kill")) next.mode = Mode::kill;
        else if (!strcmp(v, "dead")) next.mode = Mode::dead;
        else next.mode = Mode::count;
      }
    }
    line = end ? end + 1 : nullptr;
  }
  if (next.gen != control.gen) {
    counter = 0;
    disk_full = false;
  }
  control = next;
}

bool under_prefix_locked(const char* path) {
  if (!path || !*path) return false;
  for (int i = 0; i < control.n_prefixes; ++i) {
    const size_t n = strlen(control.prefixes[i]);
    if (n && !strncmp(path, control.prefixes[i], n) && (path[n] == '/' || path[n] == 0)) return true;
  }
  return false;
}

// The absolute form of `path` relative to `dirfd`, in `out`.
void absolute(int dirfd, const char* path, char* out) {
  out[0] = 0;
  if (!path) return;
  if (path[0] == '/') {
    copy_str(out, path, PATH_LEN);
    return;
  }
  char base[PATH_LEN];
  long n;
  if (dirfd == AT_FDCWD) {
    n = syscall(SYS_getcwd, base, sizeof base);
    if (n <= 0) return;
    n = static_cast<long>(strlen(base));
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    n = syscall(SYS_readlink, link, base, sizeof base - 1);
    if (n <= 0) return;
    base[n] = 0;
  }
  // A path too long to hold is left out (it counts as outside every prefix).
  const size_t b = strlen(base), rest = strlen(path);
  if (b + 1 + rest >= PATH_LEN) return;
  memcpy(out, base, b);
  out[b] = '/';
  memcpy(out + b + 1, path, rest + 1);
}

// The path an fd was opened with, and whether it is a folder.
bool fd_path(int fd, char* out, bool* is_dir) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long n = syscall(SYS_readlink, link, out, PATH_LEN - 1);
  if (n <= 0) {
    out[0] = 0;
    return false;
  }
  out[n] = 0;
  struct stat st {};
  *is_dir = syscall(SYS_fstat, fd, &st) == 0 && S_ISDIR(st.st_mode);
  return true;
}

// What to do with one matching call, decided when it starts.
struct Decision {
  long n = 0;          // the call's number; 0 when it does not count
  int fail_errno = 0;  // fail with this instead of doing the call
  bool halve = false;  // a short write
  char trace[PATH_LEN];
};

void trace_line(const Decision& d, const char* call, const char* p1, const char* p2, bool dir,
                const char* result) {
  if (!d.trace[0]) return;
  long fd = sys_open(d.trace, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  char line[2 * PATH_LEN + 256];
  int len = snprintf(line, sizeof line, "%ld\t%s\t%s\t%s\t%s\t%s\n", d.n, call, p1 ? p1 : "", p2 ? p2 : "",
                     dir ? "dir" : "-", result);
  if (len > static_cast<int>(sizeof line)) len = sizeof line;
  sys_write_all(static_cast<int>(fd), line, static_cast<size_t>(len));
  syscall(SYS_close, fd);
}

Decision decide(const char* call, Kind kind, const char* p1, const char* p2, bool dir) {
  Decision d;
  d.trace[0] = 0;
  if (!active) return d;
  pthread_mutex_lock(&mu);
  reload_locked();
  if ((kind == Kind::remove && !control.removals) || (!under_prefix_locked(p1) && !under_prefix_locked(p2))) {
    pthread_mutex_unlock(&mu);
    return d;
  }
  d.n = ++counter;
  copy_str(d.trace, control.trace, PATH_LEN);
  const bool writes = kind == Kind::write;
  const bool fills = kind == Kind::write || kind == Kind::create;
  bool kill = false;
  switch (control.mode) {
    case Mode::count: break;
    case Mode::fail:
      if (d.n == control.at) d.fail_errno = control.err;
      break;
    case Mode::full:
      if (d.n == control.at) {
        disk_full = true;
        d.fail_errno = ENOSPC;
      } else if (disk_full && fills) {
        d.fail_errno = ENOSPC;
      }
      break;
    case Mode::short_write:
      if (d.n == control.at && writes) d.halve = true;
      break;
    case Mode::eintr:
      if (d.n == control.at && writes) d.fail_errno = EINTR;
      break;
    case Mode::kill: kill = d.n == control.at; break;
    case Mode::dead:
      if (d.n >= control.at) d.fail_errno = control.err;
      break;
  }
  pthread_mutex_unlock(&mu);
  if (kill) {
    trace_line(d, call, p1, p2, dir, "KILL");
    if (syscall(SYS_getpid) == 1) syscall(SYS_exit_group, 137);
    syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
  }
  return d;
}

// Finishes a call: records its result and sets errno as the call left it.
template <typename T>
T done(const Decision& d, const char* call, const char* p1, const char* p2, bool dir, T result) {
  if (d.n == 0) return result;
  const int e = errno;
  char text[64];
  if (result < 0)
    snprintf(text, sizeof text, "-1 %s%s", strerrorname_np(e) ? strerrorname_np(e) : "?",
             d.fail_errno ? " injected" : "");
  else
    snprintf(text, sizeof text, "%ld%s", static_cast<long>(result), d.halve ? " short" : "");
  trace_line(d, call, p1, p2, dir, text);
  errno = e;
  return result;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool writes_flags(int flags) { return (flags & O_CREAT) || (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

__attribute__((constructor)) void load() {
  const char* c = getenv("BC_FAULT_CONTROL");
  if (!c || !*c) return;
  const char* exe = getenv("BC_FAULT_EXE");
  if (exe && *exe) {
    char self[PATH_LEN];
    long n = syscall(SYS_readlink, "/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    char want[PATH_LEN];
    if (!realpath(exe, want) || strcmp(self, want) != 0) return;
  }
  copy_str(control_path, c, PATH_LEN);
  active = true;
}

int open_common(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  using OpenAt = int (*)(int, const char*, int, ...);
  static OpenAt next = real<OpenAt>("openat");
  char abs[PATH_LEN] = {};
  Decision d;
  d.trace[0] = 0;
  if (active && writes_flags(flags)) {
    absolute(dirfd, path, abs);
    d = decide(name, (flags & O_CREAT) ? Kind::create : Kind::other, abs, nullptr, false);
  }
  if (d.fail_errno) {
    errno = d.fail_errno;
    return done(d, name, abs, nullptr, false, -1);
  }
  int r = next(dirfd, path, flags, mode);
  return done(d, name, abs, nullptr, false, r);
}

mode_t va_mode(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// A call on an fd: the fd's path, then the real call unless a fault replaces it.
template <typename F>
auto on_fd(const char* name, Kind kind, int fd, F&& call) -> decltype(call(false)) {
  if (!active) return call(false);
  char p[PATH_LEN];
  bool dir = false;
  if (!fd_path(fd, p, &dir)) return call(false);
  Decision d = decide(name, kind, p, nullptr, dir);
  if (d.fail_errno) {
    errno = d.fail_errno;
    return done(d, name, p, nullptr, dir, static_cast<decltype(call(false))>(-1));
  }
  return done(d, name, p, nullptr, dir, call(d.halve));
}

template <typename F>
int on_paths(const char* name, Kind kind, int dfd1, const char* p1, int dfd2, const char* p2, F&& call) {
  if (!active) return call();
  char a[PATH_LEN], b[PATH_LEN];
  absolute(dfd1, p1, a);
  absolute(dfd2, p2, b);
  Decision d = decide(name, kind, a, p2 ? b : nullptr, false);
  if (d.fail_errno) {
    errno = d.fail_errno;
    return done(d, name, a, p2 ? b : nullptr, false, -1);
  }
  return done(d, name, a, p2 ? b : nullptr, false, call());
}

size_t half(size_t n) { return n > 1 ? n / 2 : n; }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = va_mode(flags, ap);
  va_end(ap);
  return open_common("open", AT_FDCWD, path, flags, m);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = va_mode(flags, ap);
  va_end(ap);
  return open_common("open", AT_FDCWD, path, flags, m);
}
int __open_2(const char* path, int flags) { return open_common("open", AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_common("open", AT_FDCWD, path, flags, 0); }
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = va_mode(flags, ap);
  va_end(ap);
  return open_common("openat", dirfd, path, flags, m);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = va_mode(flags, ap);
  va_end(ap);
  return open_common("openat", dirfd, path, flags, m);
}
int __openat_2(int dirfd, const char* path, int flags) { return open_common("openat", dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) {
  return open_common("openat", dirfd, path, flags, 0);
}
int creat(const char* path, mode_t mode) {
  return open_common("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return open_common("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  return on_fd("write", Kind::write, fd, [&](bool h) { return next(fd, buf, h ? half(n) : n); });
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return on_fd("pwrite", Kind::write, fd, [&](bool h) { return next(fd, buf, h ? half(n) : n, off); });
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return on_fd("pwrite", Kind::write, fd, [&](bool h) { return next(fd, buf, h ? half(n) : n, off); });
}
ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  static auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return on_fd("writev", Kind::write, fd, [&](bool h) -> ssize_t {
    if (!h) return next(fd, iov, cnt);
    size_t total = 0;
    for (int i = 0; i < cnt; ++i) total += iov[i].iov_len;
    size_t want = half(total);
    for (int i = 0; i < cnt && want > 0; ++i) {
      if (iov[i].iov_len >= want) {
        static auto plain = real<ssize_t (*)(int, const void*, size_t)>("write");
        // The first buffers whole, then part of this one: fewer bytes, same order.
        ssize_t head = i > 0 ? next(fd, iov, i) : 0;
        if (head < 0) return head;
        ssize_t tail = plain(fd, iov[i].iov_base, want);
        return tail < 0 ? head : head + tail;
      }
      want -= iov[i].iov_len;
    }
    return next(fd, iov, cnt);
  });
}
ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t n, unsigned flags) {
  static auto next = real<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>("copy_file_range");
  return on_fd("copy_file_range", Kind::write, out, [&](bool h) -> ssize_t {
    bool none;
    pthread_mutex_lock(&mu);
    none = control.no_copy_file_range;
    pthread_mutex_unlock(&mu);
    if (none) {
      errno = ENOSYS;
      return -1;
    }
    return next(in, in_off, out, out_off, h ? half(n) : n, flags);
  });
}
ssize_t sendfile(int out, int in, off_t* off, size_t n) {
  static auto next = real<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
  return on_fd("sendfile", Kind::write, out, [&](bool h) { return next(out, in, off, h ? half(n) : n); });
}
ssize_t sendfile64(int out, int in, off_t* off, size_t n) {
  static auto next = real<ssize_t (*)(int, int, off_t*, size_t)>("sendfile64");
  return on_fd("sendfile", Kind::write, out, [&](bool h) { return next(out, in, off, h ? half(n) : n); });
}
int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  return on_fd("fsync", Kind::flush, fd, [&](bool) { return next(fd); });
}
int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  return on_fd("fdatasync", Kind::flush, fd, [&](bool) { return next(fd); });
}
int sync_file_range(int fd, off64_t off, off64_t n, unsigned flags) {
  static auto next = real<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
  return on_fd("sync_file_range", Kind::flush, fd, [&](bool) { return next(fd, off, n, flags); });
}
int ftruncate(int fd, off_t len) {
  static auto next = real<int (*)(int, off_t)>("ftruncate");
  return on_fd("ftruncate", Kind::other, fd, [&](bool) { return next(fd, len); });
}
int ftruncate64(int fd, off_t len) {
  static auto next = real<int (*)(int, off_t)>("ftruncate64");
  return on_fd("ftruncate", Kind::other, fd, [&](bool) { return next(fd, len); });
}
int fallocate(int fd, int mode, off_t off, off_t len) {
  static auto next = real<int (*)(int, int, off_t, off_t)>("fallocate");
  return on_fd("fallocate", Kind::create, fd, [&](bool) { return next(fd, mode, off, len); });
}
int fallocate64(int fd, int mode, off_t off, off_t len) {
  static auto next = real<int (*)(int, int, off_t, off_t)>("fallocate64");
  return on_fd("fallocate", Kind::create, fd, [&](bool) { return next(fd, mode, off, len); });
}
int posix_fallocate(int fd, off_t off, off_t len) {
  static auto next = real<int (*)(int, off_t, off_t)>("posix_fallocate");
  // Answers the error instead of setting errno.
  int r = on_fd("posix_fallocate", Kind::create, fd, [&](bool) {
    int e = next(fd, off, len);
    if (e) errno = e;
    return e ? -1 : 0;
  });
  return r < 0 ? errno : 0;
}

int rename(const char* from, const char* to) {
  static auto next = real<int (*)(const char*, const char*)>("rename");
  return on_paths("rename", Kind::rename, AT_FDCWD, from, AT_FDCWD, to, [&] { return next(from, to); });
}
int renameat(int fd1, const char* from, int fd2, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return on_paths("renameat", Kind::rename, fd1, from, fd2, to, [&] { return next(fd1, from, fd2, to); });
}
int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return on_paths("renameat2", Kind::rename, fd1, from, fd2, to,
                  [&] { return next(fd1, from, fd2, to, flags); });
}
int link(const char* from, const char* to) {
  static auto next = real<int (*)(const char*, const char*)>("link");
  return on_paths("link", Kind::create, AT_FDCWD, from, AT_FDCWD, to, [&] { return next(from, to); });
}
int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return on_paths("linkat", Kind::create, fd1, from, fd2, to, [&] { return next(fd1, from, fd2, to, flags); });
}
int unlink(const char* path) {
  static auto next = real<int (*)(const char*)>("unlink");
  return on_paths("unlink", Kind::remove, AT_FDCWD, path, AT_FDCWD, nullptr, [&] { return next(path); });
}
int unlinkat(int fd, const char* path, int flags) {
  static auto next = real<int (*)(int, const char*, int)>("unlinkat");
  return on_paths("unlinkat", Kind::remove, fd, path, AT_FDCWD, nullptr, [&] { return next(fd, path, flags); });
}
int rmdir(const char* path) {
  static auto next = real<int (*)(const char*)>("rmdir");
  return on_paths("rmdir", Kind::remove, AT_FDCWD, path, AT_FDCWD, nullptr, [&] { return next(path); });
}
// glibc's remove calls unlink and rmdir inside itself, where no preloaded library sees them.
int remove(const char* path) {
  static auto next = real<int (*)(const char*)>("remove");
  return on_paths("remove", Kind::remove, AT_FDCWD, path, AT_FDCWD, nullptr, [&] { return next(path); });
}
int mkdir(const char* path, mode_t mode) {
  static auto next = real<int (*)(const char*, mode_t)>("mkdir");
  return on_paths("mkdir", Kind::create, AT_FDCWD, path, AT_FDCWD, nullptr, [&] { return next(path, mode); });
}
int mkdirat(int fd, const char* path, mode_t mode) {
  static auto next = real<int (*)(int, const char*, mode_t)>("mkdirat");
  return on_paths("mkdirat", Kind::create, fd, path, AT_FDCWD, nullptr, [&] { return next(fd, path, mode); });
}

}  // extern "C"
