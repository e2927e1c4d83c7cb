#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace bc {
namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Closes every descriptor from 3 up except the ones in `kept` (sorted, may repeat or hold
// numbers below 3). Async-signal-safe. close_range closes each gap in one call; the loop
// is for kernels older than 5.9.
bool close_all_but(const int* kept, std::size_t n) {
  unsigned next = 3;
  bool have_close_range = true;
  auto close_gap = [&](unsigned first, unsigned last) {
    if (first > last) return true;
    if (have_close_range) {
      if (close_range(first, last, 0) == 0) return true;
      if (errno != ENOSYS) return false;
      have_close_range = false;
    }
    const long open_max = sysconf(_SC_OPEN_MAX);
    const unsigned end =
        std::min<unsigned>(last, open_max > 0 ? static_cast<unsigned>(open_max) - 1 : 65535u);
    for (unsigned fd = first; fd <= end; ++fd) close(static_cast<int>(fd));
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (kept[i] < 0 || static_cast<unsigned>(kept[i]) < next) continue;
    const auto k = static_cast<unsigned>(kept[i]);
    if (k > next && !close_gap(next, k - 1)) return false;
    next = k + 1;
  }
  return close_gap(next, ~0u);
}

void write_errno_and_exit(int fd, int err) {
  ssize_t ignored = write(fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_in_dirs(std::string_view name, std::string_view dirs) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::nullopt;
  const fs::path file{std::string(name)};
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / file;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return fs::path(name);
    return std::nullopt;
  }
  // Folder names are bytes, whether or not they read as UTF-8: only an absent PATH ends
  // the search.
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return find_in_dirs(name, path);
}

Result<ChildProcess> ChildProcess::spawn(const ProcessSpec& spec) {
  if (spec.argv.empty()) return fail("No program to run.");
  auto program = find_in_path(spec.argv[0]);
  if (!program) return fail("Program not found: " + spec.argv[0]);

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  const std::string prog = program->string();
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& o : spec.env_overrides) {
      auto eq = o.find('=');
      if (eq != std::string::npos && entry.size() > eq && entry.compare(0, eq + 1, o, 0, eq + 1) == 0)
        replaced = true;
    }
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& o : spec.env_overrides) env_store.push_back(o);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return fail("Could not start " + spec.argv[0] + ".");
  int out_pipe[2] = {-1, -1};
  if (spec.capture_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(status_pipe[0]);
    close(status_pipe[1]);
    return fail("Could not start " + spec.argv[0] + ".");
  }
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);

  // Descriptors are first moved above every number the child is to see, so that no dup2
  // below can clobber one that is still to be handed down, nor the status pipe.
  int high = 256;
  for (const auto& [from, to] : spec.pass_fds) {
    if (from < 0 || to < 0) {
      close(status_pipe[0]);
      close(status_pipe[1]);
      if (out_pipe[0] >= 0) close(out_pipe[0]), close(out_pipe[1]);
      if (devnull >= 0) close(devnull);
      return fail("Could not start " + spec.argv[0] + ": a descriptor to hand down is invalid.");
    }
    high = std::max(high, to + 1);
  }
  std::vector<int> moved(spec.pass_fds.size(), -1);
  // The child's descriptors that stay open past the standard streams, in order; the
  // status pipe is among them until exec closes it.
  std::vector<int> kept;
  for (const auto& [from, to] : spec.pass_fds) kept.push_back(to);
  std::sort(kept.begin(), kept.end());

  kept.push_back(-1);  // the status pipe's number in the child (above all others), set after fork
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(status_pipe[0]);
    close(status_pipe[1]);
    if (out_pipe[0] >= 0) close(out_pipe[0]), close(out_pipe[1]);
    if (devnull >= 0) close(devnull);
    return fail("Could not start " + spec.argv[0] + ": " + std::strerror(err));
  }
  if (pid == 0) {
    const int st = fcntl(status_pipe[1], F_DUPFD_CLOEXEC, high);
    if (st < 0) _exit(127);
    kept.back() = st;
    setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devnull < 0) write_errno_and_exit(st, EBADF);
    for (std::size_t i = 0; i < moved.size(); ++i) {
      moved[i] = fcntl(spec.pass_fds[i].first, F_DUPFD_CLOEXEC, high);
      if (moved[i] < 0) write_errno_and_exit(st, errno);
    }
    if (dup2(devnull, 0) < 0) write_errno_and_exit(st, errno);
    if (dup2(spec.capture_stdout ? out_pipe[1] : devnull, 1) < 0) write_errno_and_exit(st, errno);
    if (dup2(devnull, 2) < 0) write_errno_and_exit(st, errno);
    for (std::size_t i = 0; i < moved.size(); ++i)
      if (dup2(moved[i], spec.pass_fds[i].second) < 0) write_errno_and_exit(st, errno);
    // Every other descriptor is closed, the moved copies included.
    if (!close_all_but(kept.data(), kept.size())) write_errno_and_exit(st, errno);
    if (spec.memory_limit_bytes) {
      rlimit rl{*spec.memory_limit_bytes, *spec.memory_limit_bytes};
      setrlimit(RLIMIT_AS, &rl);
    }
    if (spec.cpu_limit_seconds) {
      rlimit rl{*spec.cpu_limit_seconds, *spec.cpu_limit_seconds + 1};
      setrlimit(RLIMIT_CPU, &rl);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) write_errno_and_exit(st, errno);
    execve(prog.c_str(), argv.data(), envp.data());
    write_errno_and_exit(st, errno);
  }

  // Also set the group from this side, so a kill right after spawn reaches it.
  setpgid(pid, pid);
  close(status_pipe[1]);
  if (devnull >= 0) close(devnull);
  if (out_pipe[1] >= 0) close(out_pipe[1]);

  ChildProcess child;
  child.pid_ = pid;
  child.out_fd_ = out_pipe[0];
  child.pidfd_ = open_pidfd(pid);
  child.end_group_ = spec.end_group_when_done;

  int child_errno = 0;
  ssize_t n;
  do {
    n = read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (n > 0) {
    child.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    return fail("Could not start " + spec.argv[0] + ": " + std::strerror(child_errno));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) kill_group();
    close_fds();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    end_group_ = o.end_group_;
    reaped_ = std::exchange(o.reaped_, false);
    exit_code_ = std::exchange(o.exit_code_, std::nullopt);
    signal_ = std::exchange(o.signal_, 0);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_group();
  close_fds();
}

void ChildProcess::close_fds() {
  if (out_fd_ >= 0) close(out_fd_);
  if (pidfd_ >= 0) close(pidfd_);
  out_fd_ = pidfd_ = -1;
}

void ChildProcess::record_status(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
}

// The group's id stays ours only while its leader is unreaped (a zombie at least): once
// reaped, the number may name another process's group. So the group is signalled first
// and the leader reaped after.
void ChildProcess::reap(bool kill_group) {
  if (kill_group) ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) record_status(status);
  reaped_ = true;
}

bool ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (reaped_ || pid_ <= 0) return true;
  for (;;) {
    // WNOWAIT leaves the exited child a zombie, so its group can still be ended safely.
    siginfo_t info{};
    const int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) {
      // Leftover grandchildren of the group go too when asked.
      reap(end_group_);
      return true;
    }
    if (r < 0 && errno != EINTR) {  // not our child any more (reaped elsewhere)
      reaped_ = true;
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left + 1, 10)));
    }
  }
}

void ChildProcess::kill_group() {
  if (pid_ <= 0 || reaped_) return;
  // The leader too, in case it left its group before the kill.
  ::kill(pid_, SIGKILL);
  reap(true);
}

Result<ProcessResult> run_process(const ProcessSpec& spec) {
  auto child = ChildProcess::spawn(spec);
  if (!child) return std::unexpected(child.error());
  using clock = std::chrono::steady_clock;
  const auto deadline = spec.timeout ? clock::now() + *spec.timeout : clock::time_point::max();
  ProcessResult result;

  if (child->stdout_fd() >= 0) {
    char buf[65536];
    for (;;) {
      const auto now = clock::now();
      if (now >= deadline) {
        result.timed_out = true;
        break;
      }
      int wait_ms = -1;
      if (spec.timeout)
        wait_ms = static_cast<int>(std::min<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 1 << 30));
      pollfd p{child->stdout_fd(), POLLIN, 0};
      int pr = poll(&p, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) continue;
      ssize_t n = read(child->stdout_fd(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      const std::size_t room = spec.stdout_limit - std::min(spec.stdout_limit, result.out.size());
      result.out.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  if (!result.timed_out && !child->wait_until(deadline)) result.timed_out = true;
  if (result.timed_out) {
    child->kill_group();
    return result;
  }
  result.exit_code = child->exit_code();
  result.signal = child->term_signal();
  return result;
}

}  // namespace bc
