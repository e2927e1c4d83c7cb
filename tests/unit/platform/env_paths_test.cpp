/*
 * Tests environment lookup, the config, documents and executable folders, and file writing,
 * opening and reading. PathsTest points HOME at a fresh mkdtemp folder and unsets XDG_CONFIG_HOME
 * before each test. TearDown puts both back and deletes the folder, so the path functions see a
 * known home and no outside settings. The Fs tests make their own temporary folders and remove
 * them at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace bc {
namespace {

// env_lookup tells three states apart. An empty value is Present, and env_get gives "" for it
// rather than nothing. A value with a lone 0xFF byte is not valid UTF-8, so it is NotUnicode and
// env_get gives no value. A valid two-byte UTF-8 sequence comes back unchanged.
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
  // mkdtemp fills in the X's of tmpl, and root takes a copy. An unset XDG_CONFIG_HOME differs from
  // an empty one, so its presence is kept in had_xdg for TearDown.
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
    if (had_xdg)
      setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
  }
  fs::path root;
  std::string saved_home, saved_xdg;
  bool had_xdg = false;
};

// With no XDG_CONFIG_HOME the folder is HOME/.config. A relative value is ignored and gives the
// same fallback, while an absolute one is used as it stands.
TEST_F(PathsTest, RoamingFolder) {
  EXPECT_EQ(roaming_appdata_dir(), root / ".config");
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(roaming_appdata_dir(), root / ".config");
  setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
  EXPECT_EQ(roaming_appdata_dir(), root / "cfg");
}

// Without user-dirs.dirs the documents folder is HOME/Documents. The comment line and the desktop
// entry are skipped, and XDG_DOCUMENTS_DIR with $HOME expanded gives HOME/Papiere.
TEST_F(PathsTest, DocumentsFolder) {
  EXPECT_EQ(documents_dir(), root / "Documents");
  fs::create_directories(root / ".config");
  std::ofstream(root / ".config/user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
                                                 << "XDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n";
  EXPECT_EQ(documents_dir(), root / "Papiere");
  // ofstream truncates, so the file now holds only this line. A value naming HOME itself falls
  // back to HOME/Documents.
  std::ofstream(root / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
  EXPECT_EQ(documents_dir(), root / "Documents");
}

TEST(Paths, ExeDirIsTheTestProgramsFolder) {
  auto d = exe_dir();
  ASSERT_TRUE(d.has_value());
  // Either program name is accepted, so the check holds in whichever of the two test programs runs
  // it.
  EXPECT_TRUE(fs::exists(*d / "platform_process_test") || fs::exists(*d / "platform_env_paths_test"));
}

// Sorted, so comparisons do not depend on the order the directory is listed in.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A second write replaces the whole content. Afterwards the folder holds only the target, so no
// temporary file survives. Mode 0600 leaves only owner read and write.
TEST(Fs, WriteFileReplacesWholeAndLeavesNoTemporary) {
  char tmpl[] = "/tmp/bc-fs-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  const fs::path target = dir / "config.json";
  ASSERT_TRUE(write_file(target, "old").has_value());
  ASSERT_TRUE(write_file(target, "new", 0600).has_value());
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.json"});
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The rename fails (a folder of that name): the folder stays and no temporary is left.
  fs::create_directories(dir / "busy" / "inside");
  EXPECT_FALSE(write_file(dir / "busy", "d").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
  // A missing parent folder also fails. The listing below shows that neither failure left a
  // temporary behind.
  EXPECT_FALSE(write_file(dir / "no/such/dir/x", "d").has_value());
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"busy", "config.json"}));
  fs::remove_all(dir);
}

// A symlink opens only with Links::follow; a FIFO, a directory or a missing name never opens. An
// opened descriptor must not be left non-blocking.
TEST(Fs, OpenRegularTakesOnlyRegularFiles) {
  char tmpl[] = "/tmp/bc-fs-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  ASSERT_TRUE(write_file(dir / "file", "bytes").has_value());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  struct Case {
    const char* name;
    Links links;
    bool opens;
  };
  for (const Case& c : {Case{"file", Links::refuse, true}, Case{"link", Links::follow, true},
                        Case{"link", Links::refuse, false}, Case{"fifo", Links::follow, false},
                        Case{".", Links::follow, false}, Case{"missing", Links::follow, false}}) {
    SCOPED_TRACE(c.name);
    auto fd = open_regular(dir / c.name, c.links);
    EXPECT_EQ(fd.has_value(), c.opens);
    if (fd) {
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    }
    // read_file follows links. In the follow cases it succeeds exactly when open_regular did. The
    // refuse cases name only "file" and "link", both of which read_file reads through to the
    // regular file.
    EXPECT_EQ(read_file(dir / c.name).has_value(), c.links == Links::follow ? c.opens : true);
  }
  // Messages are the path, ": " and the system error text. A limit of 5 takes the 5-byte file, a
  // limit of 4 is "File too large", and read_file_plain_error leaves out the path.
  EXPECT_EQ(open_regular(dir / "fifo").error().message, (dir / "fifo").string() + ": Not a regular file");
  EXPECT_EQ(*read_file(dir / "file", 5), "bytes");
  EXPECT_EQ(read_file(dir / "file", 4).error().message, (dir / "file").string() + ": File too large");
  EXPECT_EQ(read_file_plain_error(dir / "missing").error().message, "No such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bc
