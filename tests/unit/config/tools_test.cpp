#include "config/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.hpp"
#include "config/config.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("bc-tools-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* d : {"beside", "a", "b", "c"}) fs::create_directories(root_ / d);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path program(const fs::path& p, mode_t mode = 0755) {
    EXPECT_TRUE(write_file(p, "#!/bin/sh\nexit 0\n"));
    chmod(p.c_str(), mode);
    return p;
  }
  fs::path root_;
};

TEST_F(ToolsTest, SearchOrderAndWhatCounts) {
  const std::string path_var =
      (root_ / "a").string() + "::" + (root_ / "b").string() + ":" + (root_ / "c").string();
  // Nothing anywhere.
  EXPECT_EQ(find_tool_in("ffmpeg", root_ / "beside", path_var), std::nullopt);
  // A folder of that name in the first PATH folder and a non-executable file in the
  // second are skipped; the third holds the program.
  fs::create_directory(root_ / "a" / "ffmpeg");
  program(root_ / "b" / "ffmpeg", 0644);
  fs::path in_c = program(root_ / "c" / "ffmpeg");
  EXPECT_EQ(find_tool_in("ffmpeg", root_ / "beside", path_var), in_c);
  // A link to the program counts.
  fs::create_symlink(in_c, root_ / "b" / "ffprobe");
  EXPECT_EQ(find_tool_in("ffprobe", root_ / "beside", path_var), root_ / "b" / "ffprobe");
  // The copy beside the executable wins over PATH.
  fs::path beside = program(root_ / "beside" / "ffmpeg");
  EXPECT_EQ(find_tool_in("ffmpeg", root_ / "beside", path_var), beside);
  // PATH unset: only beside the executable.
  EXPECT_EQ(find_tool_in("ffmpeg", root_ / "beside", std::nullopt), beside);
  EXPECT_EQ(find_tool_in("ffprobe", root_ / "beside", std::nullopt), std::nullopt);
  // No ".exe" and no other names are tried; names with a separator are refused.
  program(root_ / "c" / "chromium.exe");
  EXPECT_EQ(find_tool_in("chromium", root_ / "beside", path_var), std::nullopt);
  EXPECT_EQ(find_tool_in("../c/ffmpeg", root_ / "beside", path_var), std::nullopt);
  EXPECT_EQ(find_tool_in("", root_ / "beside", path_var), std::nullopt);
}

TEST_F(ToolsTest, FindToolReadsPathAndTheProgramsFolder) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  fs::path p = program(root_ / "b" / "bc-fake-tool");
  setenv("PATH", (root_ / "a").c_str(), 1);
  EXPECT_EQ(find_tool("bc-fake-tool"), std::nullopt);
  setenv("PATH", ((root_ / "a").string() + ":" + (root_ / "b").string()).c_str(), 1);
  EXPECT_EQ(find_tool("bc-fake-tool"), p);
  // A PATH that is not valid UTF-8 is still searched.
  const fs::path odd = root_ / "caf\xE9";
  fs::create_directories(odd);
  fs::path q = program(odd / "bc-odd-tool");
  setenv("PATH", ((root_ / "a").string() + ":" + odd.string()).c_str(), 1);
  EXPECT_EQ(find_tool("bc-odd-tool"), q);
  unsetenv("PATH");
  EXPECT_EQ(find_tool("bc-fake-tool"), std::nullopt);
  // The test program itself lies beside the executable.
  EXPECT_EQ(find_tool("config_tools_test"), exe_dir_or_dot() / "config_tools_test");
  if (old) setenv("PATH", saved.c_str(), 1);
}

TEST_F(ToolsTest, QuietCommandSilencesTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo out; echo err >&2; cat; exit 3"};
  spec.capture_stdout = true;
  spec.pass_fds = {{fds[1], 1}, {fds[1], 2}, {fds[0], 5}};
  ProcessSpec& same = quiet_command(spec);
  EXPECT_EQ(&same, &spec);
  EXPECT_FALSE(spec.capture_stdout);
  ASSERT_EQ(spec.pass_fds.size(), 1u);
  EXPECT_EQ(spec.pass_fds[0].second, 5);
  auto r = run_process(spec);
  close(fds[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);  // "cat" read end-of-file from the null device at once
  EXPECT_EQ(r->out, "");
  char buf[16];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);  // nothing reached the pipe
  close(fds[0]);
}

}  // namespace
}  // namespace bc
