#include "capture/browser_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace bc {
namespace {

class BrowserSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bc-browser-search-XXXXXX";
    root = mkdtemp(tmpl);
    const char* p = getenv("PATH");
    had_path = p != nullptr;
    saved_path = p ? p : "";
    setenv("PATH", (root / "path1").c_str(), 1);
    fs::create_directories(root / "path1");
    for (const char* v : INSTALL_VARS) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : INSTALL_VARS) unsetenv(v);
    if (had_path)
      setenv("PATH", saved_path.c_str(), 1);
    else
      unsetenv("PATH");
    fs::remove_all(root);
  }
  // A file at `rel` under the root, executable unless asked otherwise.
  fs::path program(const std::string& rel, bool executable = true) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
  static constexpr const char* INSTALL_VARS[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
  fs::path root;
  std::string saved_path;
  bool had_path = false;
};

TEST_F(BrowserSearchTest, SettingIsTrimmedAndWins) {
  const fs::path mine = program("mine/browser");
  const fs::path fixed = program("opt/edge");
  BrowserPlaces places{.fixed = {fixed}};
  EXPECT_EQ(find_browser("  " + mine.string() + "\t\n", places), mine);
  // Unicode blanks count as white space too.
  EXPECT_EQ(find_browser("\u3000" + mine.string() + "\u00A0", places), mine);
}

TEST_F(BrowserSearchTest, UnusableSettingFallsBackToTheUsualPlaces) {
  const fs::path fixed = program("opt/edge");
  program("not-executable", false);
  fs::create_directories(root / "a-folder");
  symlink((root / "opt/edge").c_str(), (root / "link-to-edge").c_str());
  BrowserPlaces places{.fixed = {fixed}};
  const struct {
    std::string setting;
    fs::path expected;
  } cases[] = {
      {"", fixed},
      {"   ", fixed},
      {(root / "a-folder").string(), fixed},
      {(root / "missing").string(), fixed},
      {(root / "not-executable").string(), fixed},
      // A link to a program is followed and counts.
      {(root / "link-to-edge").string(), root / "link-to-edge"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_browser(c.setting, places), c.expected) << c.setting;
}

TEST_F(BrowserSearchTest, FixedPlacesInOrderOfPreference) {
  const fs::path edge = root / "opt/edge";
  const fs::path chrome = program("opt/chrome");
  fs::create_directories(root / "opt/folder-named-like-a-browser");
  BrowserPlaces places{.fixed = {root / "opt/folder-named-like-a-browser", edge, chrome},
                       .tool_names = {"chromium"}};
  program("path1/chromium");
  // No Edge yet: Chrome, ahead of anything on PATH.
  EXPECT_EQ(find_browser("", places), chrome);
  program("opt/edge");
  EXPECT_EQ(find_browser("", places), edge);
}

TEST_F(BrowserSearchTest, PathSearchDecidesLastInNameOrder) {
  BrowserPlaces places{.fixed = {root / "opt/none-here"},
                       .tool_names = {"chromium", "chromium-browser", "google-chrome"}};
  EXPECT_EQ(find_browser("", places), std::nullopt);

  fs::create_directories(root / "path1/chromium");  // a folder is passed over
  const fs::path chrome = program("path2/google-chrome");
  setenv("PATH", ((root / "path1").string() + ":" + (root / "path2").string()).c_str(), 1);
  EXPECT_EQ(find_browser("", places), chrome);

  const fs::path chromium_browser = program("path2/chromium-browser");
  EXPECT_EQ(find_browser("", places), chromium_browser);

  unsetenv("PATH");
  EXPECT_EQ(find_browser("", places), std::nullopt);
}

TEST_F(BrowserSearchTest, InstallFoldersFromTheEnvironmentComeFirstEdgeBeforeChrome) {
  // The usual places of this machine, with an empty PATH: only what the variables name
  // (or a browser installed under /opt) can be found.
  const bool opt_browser = fs::exists("/opt/microsoft/msedge/msedge") ||
                           fs::exists("/opt/google/chrome/chrome") || fs::exists("/opt/pw-browsers/chromium");
  if (!opt_browser) {
    EXPECT_EQ(find_browser(""), std::nullopt);
  }

  const fs::path x86_edge = program("x86/Microsoft/Edge/Application/msedge");
  const fs::path pf_chrome = program("pf/Google/Chrome/Application/chrome");
  const fs::path local_edge = program("local/Microsoft/Edge/Application/msedge");
  program("path1/chromium");
  setenv("ProgramFiles", (root / "pf").c_str(), 1);
  setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  // ProgramFiles comes before LOCALAPPDATA, whatever it holds; both before PATH.
  EXPECT_EQ(find_browser(""), pf_chrome);
  setenv("ProgramFiles(x86)", (root / "x86").c_str(), 1);
  EXPECT_EQ(find_browser(""), x86_edge);
  // A variable naming a folder without a browser is passed over.
  setenv("ProgramFiles(x86)", (root / "path1").c_str(), 1);
  unsetenv("ProgramFiles");
  EXPECT_EQ(find_browser(""), local_edge);
  // The setting still wins over all of them.
  const fs::path mine = program("mine/browser");
  EXPECT_EQ(find_browser(" " + mine.string()), mine);
}

TEST(BrowserSearch, DefaultPlacesFindDebiansChromium) {
  // The machine the tests run on has Debian's chromium installed.
  auto found = find_browser("");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(fs::is_regular_file(*found));
  EXPECT_EQ(access(found->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace bc
