#pragma once
// The settings as the settings page sees them: every plain setting, the browser the
// browser search would use, and the service keys and push token only masked. Pure; any
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "text/json.hpp"

namespace bc {

// A secret as the page may show it: "" when empty, "set" for 1 to 7 characters, else
// "..." and its last 4 characters (characters are code points; nothing is trimmed).
std::string mask_secret(std::string_view secret);

// The settings view object (storage, anthropic_model, screenshot_width,
// screenshot_full_page, page_wait_ms, web_push_url, host, port, open_browser,
// browser_path, browser_found, masked{anthropic_key, deepgram_key, openai_key,
// web_push_token}). `browser_found` is what the browser search gives for
// config.browser_path, searched by the caller (it lives in a later layer); nullopt: none.
Json settings_view(const Config& config, const std::optional<std::filesystem::path>& browser_found);

}  // namespace bc
