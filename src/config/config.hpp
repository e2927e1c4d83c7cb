#pragma once
// The settings record and config.json.
//
// Config is a plain value, copied whole; every request works on its own copy. The
// functions here hold no state and may run on any thread; save_config must not run
// twice at once for the same path (the settings action serialises it).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace bc {

struct Config {
  std::string storage;
  std::string anthropic_key;
  std::string anthropic_model;
  std::string deepgram_key;
  std::string openai_key;
  std::uint32_t screenshot_width = 1280;
  bool screenshot_full_page = true;
  std::uint64_t page_wait_ms = 2500;
  std::string web_push_url;
  std::string web_push_token;
  std::string host;
  std::uint16_t port = 8765;
  bool open_browser = true;
  std::string browser_path;

  bool operator==(const Config&) const = default;
};

// The folder of the running program; "." when its path cannot be had or has no parent.
std::filesystem::path exe_dir_or_dot();

// The default storage folder: "Bramblecove" in the user's documents folder.
std::filesystem::path default_storage_dir();

// The config.json to use: beside the executable when a file of that name is there, else
// Bramblecove/config.json under the roaming application-data folder. Creates nothing.
std::filesystem::path config_path();

Config default_config();

// Reads the text of config.json (after any leading U+FEFF) into a Config: known members
// set their field, others are skipped, missing ones keep their defaults. A member given
// twice, a value of the wrong type, a negative, fractional, exponent or out-of-range
// number, anything but an object at the top, malformed JSON or non-blank trailing text
// is an error (its message is for logs only).
Result<Config> config_deserialize(std::string_view text);

// Reads config.json; never fails: whatever is wrong gives usable settings.
Config load_config(const std::filesystem::path& path);

// Writes config.json (owner-only, through its temporary file), creating its folder.
Result<void> save_config(const std::filesystem::path& path, const Config& config);

Config clone_config(const Config& config);

}  // namespace bc
