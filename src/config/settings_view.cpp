/*
 * Builds the JSON object the settings page shows from a Config: plain settings go in as they are,
 * and each secret passes through mask_secret into a nested "masked" object, so at most the last
 * four characters of any key appear.
 */
#include "config/settings_view.hpp"

#include "text/unicode.hpp"

namespace bc {

std::string mask_secret(std::string_view secret) {
  // Secrets come from config.json (decoded leniently) or the settings form; mend bad
  // bytes rather than cut a sequence in half.
  std::string s = is_valid_utf8(secret) ? std::string(secret) : lossy_utf8(secret);
  // Counts code points, not bytes; for example a 10-character key "abcdefghij" gives n = 10, skips
  // 6 characters below and returns "...ghij", with the cut never inside a multi-byte sequence.
  const std::size_t n = count_chars(s);
  if (n == 0) return "";
  if (n < 8) return "set";
  std::string_view tail = s;
  std::size_t skip = n - 4;
  std::size_t i = 0;
  while (skip > 0) {
    next_char(tail, i);
    --skip;
  }
  return "..." + std::string(tail.substr(i));
}

Json settings_view(const Config& config, const std::optional<std::filesystem::path>& browser_found) {
  Json masked = Json::object();
  masked["anthropic_key"] = mask_secret(config.anthropic_key);
  masked["deepgram_key"] = mask_secret(config.deepgram_key);
  masked["openai_key"] = mask_secret(config.openai_key);
  masked["web_push_token"] = mask_secret(config.web_push_token);

  Json v = Json::object();
  v["storage"] = config.storage;
  v["anthropic_model"] = config.anthropic_model;
  v["screenshot_width"] = config.screenshot_width;
  v["screenshot_full_page"] = config.screenshot_full_page;
  v["page_wait_ms"] = config.page_wait_ms;
  v["web_push_url"] = config.web_push_url;
  v["host"] = config.host;
  v["port"] = config.port;
  v["open_browser"] = config.open_browser;
  v["browser_path"] = config.browser_path;
  // The found path may hold bytes that are not UTF-8, so it is mended before going into JSON; no
  // browser found gives an empty string.
  v["browser_found"] = browser_found ? lossy_utf8(browser_found->string()) : std::string();
  v["masked"] = std::move(masked);
  return v;
}

}  // namespace bc
