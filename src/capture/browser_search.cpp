#include "capture/browser_search.hpp"

#include <cstdlib>

#include "platform/process.hpp"
#include "config/tools.hpp"
#include "text/unicode.hpp"

namespace fs = std::filesystem;

namespace bc {
const BrowserPlaces& default_browser_places() {
  // Edge before Chrome before Chromium builds, as on the desktop systems the program
  // was first written for; the bare-name search on PATH comes last.
  // Programs carry no ".exe" here; the bare names are not tried in the current folder.
  static const BrowserPlaces places{
      {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"},
      {"Microsoft/Edge/Application/msedge", "Google/Chrome/Application/chrome"},
      {
          "/opt/microsoft/msedge/msedge",
          "/opt/google/chrome/chrome",
          "/opt/pw-browsers/chromium",
      },
      {"chromium", "chromium-browser", "google-chrome"},
  };
  return places;
}

std::optional<fs::path> find_browser(std::string_view browser_path) {
  return find_browser(browser_path, default_browser_places());
}

std::optional<fs::path> find_browser(std::string_view browser_path, const BrowserPlaces& places) {
  const std::string configured = trim(lossy_utf8(browser_path));
  if (!configured.empty() && is_executable_file(configured)) return fs::path(configured);
  for (const auto& var : places.env_vars) {
    const char* base = std::getenv(var.c_str());
    if (base == nullptr || *base == '\0') continue;
    for (const auto& sub : places.under_env)
      if (fs::path p = fs::path(base) / sub; is_executable_file(p)) return p;
  }
  for (const auto& p : places.fixed)
    if (is_executable_file(p)) return p;
  for (const auto& name : places.tool_names)
    if (auto found = find_tool(name)) return *found;
  return std::nullopt;
}

}  // namespace bc
