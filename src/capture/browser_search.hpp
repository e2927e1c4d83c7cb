#pragma once
// Finding a Chromium-based browser (Edge, Chrome or a Chromium build) on this machine.
//
// Nothing is cached: every call looks at the file system and the environment afresh, so a
// browser installed, or a `browser_path` setting changed, counts from the next call on.
// Thread-safe as long as nothing changes the environment at the same time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

// The places searched after the `browser_path` setting, in order of preference.
struct BrowserPlaces {
  // Install folders named by environment variables: for each variable that is set (and
  // not empty), in order, its value joined with each of `under_env` in order.
  std::vector<std::string> env_vars{};
  std::vector<std::filesystem::path> under_env{};
  // Absolute paths tried next, in order.
  std::vector<std::filesystem::path> fixed{};
  // Bare program names then looked up the way `find_tool` looks up a tool, in order.
  std::vector<std::string> tool_names{};
};

// This machine's usual places: Edge, then Chrome, under the folders that
// ProgramFiles(x86), ProgramFiles and LOCALAPPDATA name when they are set; Edge and Chrome
// where their packages install them and /opt/pw-browsers/chromium; then chromium,
// chromium-browser and google-chrome looked up as tools (beside the program, then PATH).
const BrowserPlaces& default_browser_places();

// The browser to use, or nullopt when none is found. `browser_path` is the setting of that
// name: trimmed of white space, it wins when it names an existing executable file (links
// followed; a folder does not count). Never fails.
std::optional<std::filesystem::path> find_browser(std::string_view browser_path);

// The same search over other places (tests, or a caller with its own list).
std::optional<std::filesystem::path> find_browser(std::string_view browser_path, const BrowserPlaces& places);

}  // namespace bc
