/*
 * Implements AppState: config() copies the settings under the shared lock, while a save holds a
 * SettingsSave from begin_settings_save until replace_settings swaps the record under the
 * exclusive lock.
 */
#include "main/app_state.hpp"

#include <utility>

#include "main/capture_mutex.hpp"

namespace bc {

AppState::AppState(std::filesystem::path config_path, Config settings, PostTask helpers)
    : config_path_(std::move(config_path)),
      settings_(std::move(settings)),
      store_(std::move(helpers)),
      capture_mutex_(std::make_unique<CaptureMutex>()) {}

AppState::~AppState() = default;

Config AppState::config() const {
  std::shared_lock lock(settings_lock_);
  return clone_config(settings_);
}

AppState::SettingsSave AppState::begin_settings_save() { return SettingsSave(settings_save_lock_); }

// The unnamed SettingsSave argument is never read; it only proves that the caller holds the save
// lock.
void AppState::replace_settings(const SettingsSave&, Config next) {
  std::unique_lock lock(settings_lock_);
  settings_ = std::move(next);
}

}  // namespace bc
