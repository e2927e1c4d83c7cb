#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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
