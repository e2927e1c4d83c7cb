#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>
#include <fstream>
#include <thread>

namespace bc {
namespace {

using namespace std::chrono_literals;

ProcessSpec sh(std::string script) {
  ProcessSpec s;
  s.argv = {"/bin/sh", "-c", std::move(script)};
  return s;
}

TEST(RunProcess, ExitStatusAndCapturedOutput) {
  auto spec = sh("printf 'out'; printf 'err' >&2; exit 3");
  spec.capture_stdout = true;
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_FALSE(r->timed_out);
}

TEST(RunProcess, StreamsNotReadAreDevNull) {
  // stdin reads as empty at once; output goes nowhere without blocking on a full pipe.
  auto spec = sh("cat; head -c 1000000 /dev/zero; echo done");
  spec.capture_stdout = true;
  spec.stdout_limit = 10;
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 10u);
}

TEST(RunProcess, ProgramLookupAndMissingPrograms) {
  ProcessSpec ok;
  ok.argv = {"true"};
  EXPECT_TRUE(run_process(ok)->success());
  ProcessSpec missing;
  missing.argv = {"no-such-program-here-xyz"};
  EXPECT_FALSE(run_process(missing).has_value());
  ProcessSpec not_exec;
  not_exec.argv = {"/etc/hostname"};
  EXPECT_FALSE(run_process(not_exec).has_value());
  EXPECT_FALSE(find_in_path("").has_value());
  EXPECT_TRUE(find_in_path("sh").has_value());
}

// PATH is searched as bytes: a folder name that is not UTF-8 before the one that holds
// the program does not stop the search.
TEST(RunProcess, FindsProgramsWhateverBytesPathHolds) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ASSERT_EQ(::setenv("PATH", ("/nonexistent-\xff\xfe:" + saved).c_str(), 1), 0);
  const bool found = find_in_path("sh").has_value();
  ProcessSpec ok;
  ok.argv = {"true"};
  auto r = run_process(ok);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(found);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(find_in_dirs("sh", "/nonexistent::/bin:/usr/bin").value_or("").filename(), "sh");
  for (const char* bad : {"", ".", "..", "bin/sh"}) EXPECT_FALSE(find_in_dirs(bad, "/:/bin:/usr")) << bad;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(RunProcess, DeadlineEndsTheWholeGroup) {
  const auto pidfile = std::filesystem::temp_directory_path() / ("bc-grandchild-" + std::to_string(getpid()));
  auto spec = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
  spec.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  std::filesystem::remove(pidfile);
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed with its group; give the kernel a moment to reap it (it is
  // re-parented to init, or to a subreaper that reaps it).
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string line;
  std::getline(stat, line);
  EXPECT_TRUE(line.empty() || line.find(") Z") != std::string::npos) << line;
}

TEST(RunProcess, TimeoutWhileCapturing) {
  auto spec = sh("echo partial; sleep 30");
  spec.capture_stdout = true;
  spec.timeout = 300ms;
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "partial\n");
}

TEST(ChildProcess, PassesDescriptorsAndIsKilledWhenDropped) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  pid_t pid;
  {
    ProcessSpec spec = sh("echo hello >&4; sleep 30");
    spec.pass_fds = {{p[1], 4}};
    auto child = ChildProcess::spawn(spec);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    close(p[1]);
    pid = child->pid();
    char buf[16] = {};
    ASSERT_GT(read(p[0], buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hello\n");
    EXPECT_FALSE(child->wait_until(std::chrono::steady_clock::now() + 50ms));
  }
  EXPECT_FALSE(alive(pid));
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 0);  // the write end died with the child
  close(p[0]);
}

// Every descriptor handed down arrives under its own number, whatever the count and even
// where a number collides with a source descriptor or with where they are moved meanwhile.
TEST(ChildProcess, HandsDownAnyNumberOfDescriptors) {
  constexpr int N = 100;
  std::vector<std::array<int, 2>> pipes(N);
  ProcessSpec spec;
  std::string script = "for n in";
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(pipe2(pipes[i].data(), O_CLOEXEC), 0);
    // Reversed numbers make sources and targets overlap; the last goes far above the rest.
    const int to = i == N - 1 ? 257 : N + 2 - i;
    spec.pass_fds.emplace_back(pipes[i][1], to);
    script += " " + std::to_string(to);
  }
  script += "; do echo $n >&$n || exit 1; done";
  spec.argv = {"bash", "-c", script};
  auto r = run_process(spec);
  for (auto& p : pipes) close(p[1]);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->success());
  for (int i = 0; i < N; ++i) {
    char buf[16] = {};
    ASSERT_GT(read(pipes[i][0], buf, sizeof buf - 1), 0) << i;
    EXPECT_EQ(std::string(buf), std::to_string(spec.pass_fds[i].second) + "\n");
    close(pipes[i][0]);
  }
}

TEST(ChildProcess, OtherDescriptorsAreClosedAndBadOnesRefused) {
  const int inherited = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: only the child's closing helps
  ASSERT_GE(inherited, 0);
  const int passed = fcntl(inherited, F_DUPFD_CLOEXEC, 0);
  ProcessSpec spec =
      sh("test -e /proc/self/fd/" + std::to_string(inherited) + " && exit 1; test -e /proc/self/fd/9");
  spec.pass_fds = {{passed, 9}};
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->success()) << "exit " << r->exit_code.value_or(-1);
  spec.pass_fds = {{-1, 5}};
  EXPECT_FALSE(run_process(spec).has_value());
  close(inherited);
  close(passed);
}

bool gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.empty() || line.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A child that exits leaves its background grandchildren to die with the group, unless
// end_group_when_done is off.
TEST(RunProcess, ExitedChildEndsItsGroupWhenAsked) {
  for (bool end_group : {true, false}) {
    auto spec = sh("sleep 30 >/dev/null & echo $!");
    spec.capture_stdout = true;
    spec.end_group_when_done = end_group;
    auto r = run_process(spec);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->success());
    const pid_t grandchild = std::stoi(r->out);
    ASSERT_GT(grandchild, 0);
    if (end_group) {
      EXPECT_TRUE(gone(grandchild));
    } else {
      EXPECT_TRUE(alive(grandchild));
      kill(grandchild, SIGKILL);
    }
  }
}

TEST(RunProcess, EnvironmentOverridesAndLimits) {
  auto spec = sh("printf '%s' \"$BC_TEST_VAR\"; ulimit -v");
  spec.capture_stdout = true;
  spec.env_overrides = {"BC_TEST_VAR=x y"};
  spec.memory_limit_bytes = 512ull << 20;
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "x y" + std::to_string(512 * 1024) + "\n");
}

}  // namespace
}  // namespace bc
