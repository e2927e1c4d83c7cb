#pragma once
// Known folders of the user's session, in their Linux form.

#include <filesystem>
#include <optional>

namespace bc {

// The folder that holds the running executable (from /proc/self/exe); nullopt when unknown.
std::optional<std::filesystem::path> exe_dir();

// The per-user roaming application-data folder: $XDG_CONFIG_HOME when set to an absolute
// path, else ~/.config; nullopt when neither can be had (no HOME).
std::optional<std::filesystem::path> roaming_appdata_dir();

// The user's documents folder: XDG_DOCUMENTS_DIR from ~/.config/user-dirs.dirs (with
// $HOME expanded), else ~/Documents; nullopt without a home folder.
std::optional<std::filesystem::path> documents_dir();

// The home folder ($HOME, else the password database); nullopt when unknown.
std::optional<std::filesystem::path> home_dir();

// The temporary folder ($TMPDIR when set and absolute, else /tmp).
std::filesystem::path temp_dir();

}  // namespace bc
