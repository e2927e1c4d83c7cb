#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace bc {
namespace {

TEST(Env, AbsentEmptyAndNotUnicode) {
  unsetenv("BC_T_ABSENT");
  setenv("BC_T_EMPTY", "", 1);
  setenv("BC_T_BAD", "a\xFF", 1);
  setenv("BC_T_OK", "caf\xC3\xA9", 1);
  EXPECT_EQ(env_lookup("BC_T_ABSENT").state, EnvState::Absent);
  EXPECT_EQ(env_lookup("BC_T_EMPTY").state, EnvState::Present);
  EXPECT_EQ(env_get("BC_T_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env_lookup("BC_T_BAD").state, EnvState::NotUnicode);
  EXPECT_FALSE(env_get("BC_T_BAD").has_value());
  EXPECT_EQ(env_get("BC_T_OK"), std::optional<std::string>("caf\xC3\xA9"));
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bc-paths-XXXXXX";
    root = mkdtemp(tmpl);
    saved_home = getenv("HOME") ? getenv("HOME") : "";
    const char* x = getenv("XDG_CONFIG_HOME");
    had_xdg = x != nullptr;
    saved_xdg = x ? x : "";
    setenv("HOME", root.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    setenv("HOME", saved_home.c_str(), 1);
    if (had_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
  }
  fs::path root;
  std::string saved_home, saved_xdg;
  bool had_xdg = false;
};

TEST_F(PathsTest, RoamingFolder) {
  EXPECT_EQ(roaming_appdata_dir(), root / ".config");
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(roaming_appdata_dir(), root / ".config");
  setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
  EXPECT_EQ(roaming_appdata_dir(), root / "cfg");
}

TEST_F(PathsTest, DocumentsFolder) {
  EXPECT_EQ(documents_dir(), root / "Documents");
  fs::create_directories(root / ".config");
  std::ofstream(root / ".config/user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
                                                  << "XDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n";
  EXPECT_EQ(documents_dir(), root / "Papiere");
  std::ofstream(root / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
  EXPECT_EQ(documents_dir(), root / "Documents");
}

TEST(Paths, ExeDirIsTheTestProgramsFolder) {
  auto d = exe_dir();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(fs::exists(*d / "platform_process_test") || fs::exists(*d / "platform_env_paths_test"));
}

TEST(Fs, ReplaceFileSetsModeAndLeavesNoTemporary) {
  char tmpl[] = "/tmp/bc-fs-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  const fs::path target = dir / "config.json", tmp = dir / "config.json.tmp";
  ASSERT_TRUE(write_file(target, "old").has_value());
  ASSERT_TRUE(write_file(tmp, "stale", 0644).has_value());  // a left-over temporary from a crash
  ASSERT_TRUE(replace_file(target, tmp, "new", 0600).has_value());
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(read_file(dir / "missing").has_value());
  EXPECT_FALSE(read_file(dir).has_value());
  EXPECT_FALSE(replace_file(dir / "no/such/dir/x", dir / "no/such/dir/x.tmp", "d").has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bc
