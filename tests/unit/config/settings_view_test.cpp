#include "config/settings_view.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(MaskSecret, ShowsAtMostTheLastFourCharacters) {
  const struct {
    std::string secret;
    std::string masked;
  } cases[] = {
      {"", ""},
      {"a", "set"},
      {"1234567", "set"},
      {"12345678", "...5678"},
      {"sk-ant-api03-abcdWXYZ", "...WXYZ"},
      {std::string(10, ' '), "...    "},
      {"ключ-секрет-ёж", "...т-ёж"},
      {"abcdefg€", "...efg€"},
      {"äöüäöüä", "set"},                               // 7 characters, 14 bytes
      {"key-\xF0\x9F\x94\x91\xF0\x9F\x94\x91", "set"},  // 6 characters
      {"1234567\xFF", "...567\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.secret), c.masked) << c.secret;
}

TEST(SettingsView, PlainSettingsInOrderAndSecretsOnlyMasked) {
  Config c;
  c.storage = "/home/u/Documents/Bramblecove";
  c.anthropic_key = "sk-ant-secret-KEY9";
  c.anthropic_model = "claude-sonnet-5-5";
  c.deepgram_key = "dg";
  c.openai_key = "";
  c.screenshot_width = 1440;
  c.screenshot_full_page = false;
  c.page_wait_ms = 2500;
  c.web_push_url = "https://push.example/api.php";
  c.web_push_token = "token-value-1234";
  c.host = "127.0.0.1";
  c.port = 8765;
  c.open_browser = true;
  c.browser_path = "/opt/custom/chrome";

  Json v = settings_view(c, std::filesystem::path("/usr/bin/chromium"));
  EXPECT_EQ(
      dump_compact(v),
      R"({"storage":"/home/u/Documents/Bramblecove","anthropic_model":"claude-sonnet-5-5",)"
      R"("screenshot_width":1440,"screenshot_full_page":false,"page_wait_ms":2500,)"
      R"("web_push_url":"https://push.example/api.php","host":"127.0.0.1","port":8765,)"
      R"("open_browser":true,"browser_path":"/opt/custom/chrome","browser_found":"/usr/bin/chromium",)"
      R"("masked":{"anthropic_key":"...KEY9","deepgram_key":"set","openai_key":"","web_push_token":"...1234"}})");
  const std::string text = dump_compact(v);
  for (const std::string& secret : {c.anthropic_key, c.web_push_token})
    EXPECT_EQ(text.find(secret), std::string::npos);

  Json none = settings_view(c, std::nullopt);
  EXPECT_EQ(none["browser_found"], "");
  EXPECT_EQ(none["browser_path"], "/opt/custom/chrome");

  Json bad = settings_view(c, std::filesystem::path("/opt/\xFF/chrome"));
  EXPECT_EQ(bad["browser_found"], "/opt/\xEF\xBF\xBD/chrome");
}

}  // namespace
}  // namespace bc
