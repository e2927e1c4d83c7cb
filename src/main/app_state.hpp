#pragma once
// What every request handler receives: the settings file's path, the live settings behind
// a read-write lock, the item store and the capture mutex. One AppState lives for the whole
// server; all members may be called from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/config.hpp"
#include "store/item_store.hpp"

namespace bc {

class CaptureMutex;  // main/capture_mutex.hpp: the asynchronous FIFO mutex of captures

class AppState {
 public:
  // `settings` as loaded from `config_path`; `helpers` is where the item store hands
  // shares of its work (the server's blocking pool; none: all on the calling thread).
  AppState(std::filesystem::path config_path, Config settings, PostTask helpers = {});
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& config_path() const { return config_path_; }
  ItemStore& store() { return store_; }
  // Makes the actions that create or rewrite items run one at a time.
  CaptureMutex& capture_mutex() const { return *capture_mutex_; }

  // A copy of the live settings, taken under the read lock.
  Config config() const;

  // A held settings save, and the witness of it: one save at a time from reading the live
  // record through writing config.json to swapping in the new record, so that a save never
  // undoes another's change. Held only on blocking threads.
  class SettingsSave {
   private:
    friend class AppState;
    explicit SettingsSave(std::mutex& mu) : lock_(mu) {}
    std::unique_lock<std::mutex> lock_;
  };
  // Blocks until no other save runs.
  SettingsSave begin_settings_save();
  // Makes `next` the live settings. Readers wait only for the swap, never for disk I/O.
  void replace_settings(const SettingsSave& held, Config next);

 private:
  const std::filesystem::path config_path_;
  // Held for reading only while copying `settings_`, for writing only while replacing it;
  // never across disk I/O, so readers on I/O threads never wait for a file write. Taken
  // after settings_save_lock_.
  mutable std::shared_mutex settings_lock_;
  Config settings_;  // guarded by settings_lock_
  std::mutex settings_save_lock_;  // held by a SettingsSave
  ItemStore store_;  // the store lock and the parsed indexes; thread-safe
  const std::unique_ptr<CaptureMutex> capture_mutex_;
};

}  // namespace bc
