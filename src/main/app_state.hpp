#pragma once
// What every request handler receives: the settings file's path, the live settings behind
// a read-write lock, the item store and the capture mutex. One AppState lives for the whole
// server.

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "store/config.hpp"
#include "store/item_store.hpp"

namespace bc {

class CaptureMutex;  // main/capture_mutex.hpp: the asynchronous FIFO mutex of captures

struct AppState {
  std::filesystem::path config_path;
  // Held for reading only while copying `settings`, for writing only while replacing it;
  // never across disk I/O, so readers on I/O threads never wait for a file write.
  mutable std::shared_mutex settings_lock;
  Config settings;  // guarded by settings_lock
  // Serialises settings saves: held by settings_save from reading the live record through
  // writing config.json to swapping in the new record. Taken before settings_lock.
  std::mutex settings_save_lock;
  ItemStore store;  // the store lock and the parsed indexes; thread-safe
  std::shared_ptr<CaptureMutex> capture_mutex;

  // A copy of the live settings, taken under the read lock.
  Config config() const {
    std::shared_lock lock(settings_lock);
    return clone_config(settings);
  }
};

}  // namespace bc
