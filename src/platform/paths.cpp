/*
 * Finds the user's known folders from the environment, the password database and the XDG user-dirs
 * file. home_dir prefers HOME over the password entry; roaming_appdata_dir and documents_dir build
 * on it, and xdg_documents reads user-dirs.dirs from the config folder. Lookups that cannot be
 * answered return nullopt; temp_dir always answers.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>

#include "platform/env.hpp"

namespace fs = std::filesystem;

namespace bc {

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  // Errors set ec instead of throwing; for /usr/bin/app the result is /usr/bin.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.parent_path();
}

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (auto h = env_get("HOME"); h && !h->empty()) return fs::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> roaming_appdata_dir() {
  // A relative value is ignored, falling back to ~/.config.
  if (auto x = env_get("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute())
    return fs::path(*x);
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

namespace {

// Reads XDG_DOCUMENTS_DIR="..." from user-dirs.dirs; only $HOME is expanded, as xdg-user-dirs does.
std::optional<fs::path> xdg_documents(const fs::path& home) {
  auto cfg = roaming_appdata_dir();
  if (!cfg) return std::nullopt;
  // A missing file leaves the stream failed, so the loop never runs.
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    auto start = line.find_first_not_of(" \t");
    // Leading blanks are skipped; the first line holding the key decides.
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string v = line.substr(start + key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Only a leading $HOME expands: with home /home/a, "$HOME/Docs" gives /home/a/Docs.
    if (v.rfind("$HOME", 0) == 0) v = home.string() + v.substr(5);
    // A relative value yields nullopt, so documents_dir falls back to ~/Documents.
    if (v.empty() || !fs::path(v).is_absolute()) return std::nullopt;
    // A value that is the home folder itself means "no documents folder" to xdg-user-dirs.
    auto bare = [](const fs::path& p) {
      std::string t = p.lexically_normal().string();
      while (t.size() > 1 && t.back() == '/') t.pop_back();
      return t;
    };
    if (bare(v) == bare(home)) return std::nullopt;
    return fs::path(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto d = xdg_documents(*home)) return d;
  return *home / "Documents";
}

fs::path temp_dir() {
  if (auto t = env_get("TMPDIR"); t && !t->empty() && fs::path(*t).is_absolute()) return fs::path(*t);
  return fs::path("/tmp");
}

}  // namespace bc
