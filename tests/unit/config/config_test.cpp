#include "config/config.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// Each test gets its own home and config folders and no service keys in the environment.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("bc-config-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    for (const char* n : KEYS) unsetenv(n);
  }
  void TearDown() override {
    for (const char* n : KEYS) unsetenv(n);
    fs::remove_all(root_);
  }
  Config load_text(const std::string& text) {
    fs::path p = root_ / "config.json";
    EXPECT_TRUE(write_file(p, text));
    return load_config(p);
  }
  std::string storage_default() const { return (root_ / "home" / "Documents" / "Bramblecove").string(); }

  static constexpr const char* KEYS[] = {"ANTHROPIC_API_KEY", "DEEPGRAM_API_KEY", "OPENAI_API_KEY"};
  fs::path root_;
};

TEST_F(ConfigTest, DefaultsAreTheDocumentedOnes) {
  Config c = default_config();
  EXPECT_EQ(c.storage, storage_default());
  EXPECT_EQ(c.anthropic_key, "");
  EXPECT_EQ(c.anthropic_model, "claude-sonnet-5-5");
  EXPECT_EQ(c.deepgram_key, "");
  EXPECT_EQ(c.openai_key, "");
  EXPECT_EQ(c.screenshot_width, 1280u);
  EXPECT_TRUE(c.screenshot_full_page);
  EXPECT_EQ(c.page_wait_ms, 2500u);
  EXPECT_EQ(c.web_push_url, "https://tools.wrenfield.net/wrenfield_tools/bramblecove/api.php");
  EXPECT_EQ(c.web_push_token, "");
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 8765);
  EXPECT_TRUE(c.open_browser);
  EXPECT_EQ(c.browser_path, "");
}

struct LoadCase {
  const char* name;
  std::string text;
  std::function<void(Config&)> expect;  // changes from the defaults; nullptr: all defaults
};

TEST_F(ConfigTest, LoadingReadsGoodFilesAndFallsBackOnAnythingWrong) {
  const std::string bom = "\xEF\xBB\xBF";
  const LoadCase cases[] = {
      {"empty file", "", nullptr},
      {"white space only", " \n\t\r\n", nullptr},
      {"null literal", "null", nullptr},
      {"top-level string", "\"x\"", nullptr},
      {"top-level number", "12", nullptr},
      {"top-level array", R"(["/data"])", nullptr},
      {"malformed", R"({"port": 9000,)", nullptr},
      {"partial object",
       R"({"port": 9000, "open_browser": false, "storage": "/data", "page_wait_ms": 18446744073709551615})",
       [](Config& c) {
         c.port = 9000;
         c.open_browser = false;
         c.storage = "/data";
         c.page_wait_ms = 18446744073709551615ull;
       }},
      {"port zero fixed up", R"({"port": 0, "host": "0.0.0.0"})", [](Config& c) { c.host = "0.0.0.0"; }},
      {"port out of range", R"({"port": 70000, "host": "0.0.0.0"})", nullptr},
      {"largest port", R"({"port": 65535})", [](Config& c) { c.port = 65535; }},
      {"width as float", R"({"screenshot_width": 1280.0, "host": "h"})", nullptr},
      {"width with exponent", R"({"screenshot_width": 1e3, "host": "h"})", nullptr},
      {"negative width", R"({"screenshot_width": -1, "host": "h"})", nullptr},
      {"minus zero", R"({"port": -0, "host": "h"})", nullptr},
      {"width past 32 bits", R"({"screenshot_width": 4294967296})", nullptr},
      {"largest width", R"({"screenshot_width": 4294967295})",
       [](Config& c) { c.screenshot_width = 4294967295u; }},
      {"wait past 64 bits", R"({"page_wait_ms": 18446744073709551616})", nullptr},
      {"boolean as number", R"({"open_browser": 0, "host": "h"})", nullptr},
      {"text as null", R"({"anthropic_key": null, "host": "h"})", nullptr},
      {"text as number", R"({"host": 1})", nullptr},
      {"number as text", R"({"port": "9000"})", nullptr},
      {"known key as object", R"({"storage": {"a": 1}})", nullptr},
      {"duplicate key", R"({"storage": "/a", "storage": "/b"})", nullptr},
      {"duplicate key same value", R"({"port": 9000, "port": 9000})", nullptr},
      {"unknown members skipped",
       R"({"extra": {"storage": "/x", "port": [1, {"n": null}]}, "extra": 1, "Port": "x", "port": 9001})",
       [](Config& c) { c.port = 9001; }},
      {"escaped key", R"({"p\u006frt": 9002})", [](Config& c) { c.port = 9002; }},
      {"trailing text", R"({"port": 9000} x)", nullptr},
      {"second value", R"({"port": 9000}{})", nullptr},
      {"text after a NUL byte", std::string("{\"port\": 9000}\0garbage[", 23), nullptr},
      {"trailing blank lines", "{\"port\": 9000}\r\n\n\t ", [](Config& c) { c.port = 9000; }},
      {"leading byte-order marks", bom + bom + bom + R"({"port": 9003})", [](Config& c) { c.port = 9003; }},
      {"blank storage, model and host", R"({"storage": "   ", "anthropic_model": "", "host": "\t"})",
       nullptr},
      {"values kept untrimmed", R"({"anthropic_key": " ", "host": " ::1 ", "storage": " /s "})",
       [](Config& c) {
         c.anthropic_key = " ";
         c.host = " ::1 ";
         c.storage = " /s ";
       }},
      {"invalid UTF-8 in a value",
       "{\"browser_path\": \"/opt/\xFF\xFE"
       "b\"}",
       [](Config& c) {
         c.browser_path =
             "/opt/\xEF\xBF\xBD\xEF\xBF\xBD"
             "b";
       }},
      {"lone surrogate escape", R"({"host": "\ud800"})", nullptr},
      {"nested past the depth limit",
       "{\"extra\":" + std::string(100000, '[') + std::string(100000, ']') + ", \"port\": 9004}", nullptr},
      {"nested to the depth limit",
       "{\"extra\":" + std::string(511, '[') + std::string(511, ']') + ", \"port\": 9004}",
       [](Config& c) { c.port = 9004; }},
  };
  for (const auto& tc : cases) {
    Config want = default_config();
    if (tc.expect) tc.expect(want);
    EXPECT_EQ(load_text(tc.text), want) << tc.name;
  }
}

TEST_F(ConfigTest, MissingOrUnreadableFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_config(root_ / "nothing" / "config.json"), default_config());
  EXPECT_FALSE(fs::exists(root_ / "nothing"));
  fs::create_directories(root_ / "dir" / "config.json");
  EXPECT_EQ(load_config(root_ / "dir" / "config.json"), default_config());
}

TEST_F(ConfigTest, ServiceKeysComeFromTheEnvironmentOnlyWhenEmpty) {
  setenv("ANTHROPIC_API_KEY", "env-anthropic", 1);
  setenv("DEEPGRAM_API_KEY", "", 1);
  setenv("OPENAI_API_KEY", "\xFF\xFE", 1);  // not valid Unicode: ignored
  Config none = load_config(root_ / "missing.json");
  EXPECT_EQ(none.anthropic_key, "env-anthropic");
  EXPECT_EQ(none.deepgram_key, "");
  EXPECT_EQ(none.openai_key, "");

  setenv("DEEPGRAM_API_KEY", " dg ", 1);
  setenv("OPENAI_API_KEY", "oa", 1);
  Config c = load_text(R"({"anthropic_key": " ", "deepgram_key": "", "openai_key": "stored"})");
  EXPECT_EQ(c.anthropic_key, " ");  // a space is not empty
  EXPECT_EQ(c.deepgram_key, " dg ");
  EXPECT_EQ(c.openai_key, "stored");

  // A bad file also gets the environment's keys.
  Config bad = load_text("[");
  EXPECT_EQ(bad.anthropic_key, "env-anthropic");
  EXPECT_EQ(bad.port, 8765);
}

TEST_F(ConfigTest, SaveWritesThePrettyOwnerOnlyFileThatReadsBack) {
  Config c = default_config();
  c.storage = "/data/Ärchiv \"quoted\"\\";
  c.anthropic_key = "sk-ant-1234";
  c.screenshot_width = 4294967295u;
  c.screenshot_full_page = false;
  c.page_wait_ms = 18446744073709551615ull;
  c.port = 65535;
  c.browser_path = "/usr/bin/chromium\n";
  fs::path p = root_ / "deep" / "er" / "config.json";
  ASSERT_TRUE(save_config(p, c));
  std::string text = read_file(p).value();
  EXPECT_EQ(text,
            "{\n"
            "  \"storage\": \"/data/Ärchiv \\\"quoted\\\"\\\\\",\n"
            "  \"anthropic_key\": \"sk-ant-1234\",\n"
            "  \"anthropic_model\": \"claude-sonnet-5-5\",\n"
            "  \"deepgram_key\": \"\",\n"
            "  \"openai_key\": \"\",\n"
            "  \"screenshot_width\": 4294967295,\n"
            "  \"screenshot_full_page\": false,\n"
            "  \"page_wait_ms\": 18446744073709551615,\n"
            "  \"web_push_url\": \"https://tools.wrenfield.net/wrenfield_tools/bramblecove/api.php\",\n"
            "  \"web_push_token\": \"\",\n"
            "  \"host\": \"127.0.0.1\",\n"
            "  \"port\": 65535,\n"
            "  \"open_browser\": true,\n"
            "  \"browser_path\": \"/usr/bin/chromium\\n\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root_ / "deep" / "er" / "config.json.tmp"));
  EXPECT_EQ(load_config(p), c);

  // Saving again gives the same bytes, also over a stale temporary file of wider mode.
  ASSERT_TRUE(write_file(root_ / "deep" / "er" / "config.json.tmp", "junk", 0666));
  ASSERT_TRUE(save_config(p, c));
  EXPECT_EQ(read_file(p).value(), text);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, SaveReportsFileSystemErrorsAndLeavesTheOldFile) {
  // The parent "folder" is a file.
  ASSERT_TRUE(write_file(root_ / "plain", "x"));
  auto r = save_config(root_ / "plain" / "config.json", default_config());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());

  // The new text cannot be written whole (the file size limit stands in for a full disk):
  // the old file stays and no temporary file is left.
  fs::path p = root_ / "cfg" / "config.json";
  Config old = default_config();
  old.port = 1234;
  ASSERT_TRUE(save_config(p, old));
  Config next = old;
  next.port = 4321;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r2 = save_config(p, next);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message.find("config.json: File too large"), std::string::npos) << r2.error().message;
  EXPECT_EQ(load_config(p).port, 1234);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "cfg")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, ConfigPathPrefersAFileBesideTheProgram) {
  fs::path beside = exe_dir_or_dot() / "config.json";
  ASSERT_FALSE(fs::exists(beside)) << "leftover " << beside;
  EXPECT_EQ(config_path(), root_ / "xdg" / "Bramblecove" / "config.json");
  EXPECT_FALSE(fs::exists(root_ / "xdg"));

  // A folder of that name does not count.
  fs::create_directory(beside);
  EXPECT_EQ(config_path(), root_ / "xdg" / "Bramblecove" / "config.json");
  fs::remove(beside);

  ASSERT_TRUE(write_file(beside, "{}"));
  EXPECT_EQ(config_path(), beside);
  fs::remove(beside);

  // Without XDG_CONFIG_HOME the roaming folder is ~/.config.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config_path(), root_ / "home" / ".config" / "Bramblecove" / "config.json");
}

TEST_F(ConfigTest, ExeDirIsTheProgramsFolder) {
  EXPECT_EQ(exe_dir_or_dot(), exe_dir().value());
  EXPECT_TRUE(fs::exists(exe_dir_or_dot() / "config_config_test"));
}

TEST_F(ConfigTest, CloneIsAnIndependentCopy) {
  Config a = default_config();
  a.web_push_token = "t";
  Config b = clone_config(a);
  EXPECT_EQ(a, b);
  b.web_push_token = "u";
  EXPECT_EQ(a.web_push_token, "t");
}

}  // namespace
}  // namespace bc
