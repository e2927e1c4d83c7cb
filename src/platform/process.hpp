#pragma once
// Child processes started from an argument vector, never through a shell.
//
// Every child runs in a process group of its own, gets /dev/null for each standard
// stream that is not read, and has no other descriptors than the ones asked for.
// When its time is up, or when its handle is dropped, the whole group is killed.
// The group is always signalled before its leader is reaped, never after.
// All functions may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace bc {

struct ProcessSpec {
  // argv[0] is the program: a path (anything with a '/'), or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // Read standard output into ProcessResult::out (run_process) or expose it (ChildProcess).
  bool capture_stdout = false;
  // At most this many bytes of standard output are kept; the rest is read and dropped.
  std::size_t stdout_limit = static_cast<std::size_t>(-1);
  // Overall time limit of run_process; the group is killed when it passes.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::filesystem::path> cwd;
  // Descriptors handed down, any number of them: {descriptor in this process, number it
  // gets in the child}. A negative one makes spawn fail.
  std::vector<std::pair<int, int>> pass_fds;
  // Limits applied in the child before exec (RLIMIT_AS, RLIMIT_CPU).
  std::optional<std::uint64_t> memory_limit_bytes;
  std::optional<unsigned> cpu_limit_seconds;
  // When the child has exited, also kill what is left of its group (grandchildren it
  // left behind). Off for hand-offs whose grandchildren must live on (a desktop browser).
  bool end_group_when_done = true;
  // Extra environment entries ("NAME=value") added to, or replacing, the inherited ones.
  std::vector<std::string> env_overrides;
};

struct ProcessResult {
  bool timed_out = false;
  std::optional<int> exit_code;  // set when the child exited by itself
  int signal = 0;                // the signal that ended it, 0 when it exited
  std::string out;               // captured standard output

  bool success() const { return !timed_out && exit_code && *exit_code == 0; }
};

// A running child. Movable, not copyable. Dropping the handle kills the child's group
// and reaps it.
class ChildProcess {
 public:
  // Starts the child; the error says why it could not start (program missing, ...).
  static Result<ChildProcess> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output when capture_stdout was asked, else -1.
  // Owned by this handle.
  int stdout_fd() const { return out_fd_; }

  // Waits for the child to exit until `deadline`. True when it has exited (and was reaped).
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // True when the child has exited and was reaped.
  bool exited() const { return reaped_; }
  std::optional<int> exit_code() const { return exit_code_; }
  int term_signal() const { return signal_; }

  // Sends SIGKILL to the child's whole process group and reaps the child. Does nothing
  // once the child was reaped.
  void kill_group();

 private:
  ChildProcess() = default;
  void record_status(int status);
  void reap(bool kill_group);
  void close_fds();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int pidfd_ = -1;
  bool end_group_ = true;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  int signal_ = 0;
};

// Runs a child to its end (or its time-out) and reports how it ended. A child that
// could not start is an error.
Result<ProcessResult> run_process(const ProcessSpec& spec);

// True when `p` is a regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& p);

// The first folder of `dirs` (a PATH-style list: folders split at ':', empty ones
// skipped) that holds an executable file named `name`, as the path of that file. A name
// that is empty, ".", ".." or holds '/' is never found.
std::optional<std::filesystem::path> find_in_dirs(std::string_view name, std::string_view dirs);

// Looks a bare program name up in PATH (its bytes as they are); a name with '/' is
// returned when it is an executable file. nullopt when not found.
std::optional<std::filesystem::path> find_in_path(const std::string& name);

}  // namespace bc
