#pragma once
// Saving a record the way the program's writers do: holding the owner lock, under the store
// lock, inside a change that is made done once the record and the index hold it.

#include <filesystem>

#include "store/item_change.hpp"
#include "store/items.hpp"

namespace bc::test {

inline Result<void> save_item(ItemStore& store, const std::filesystem::path& root, Json& meta) {
  // A writer beside a running program holds its owner lock, as the program does, or the
  // program's start takes this process's change for one cut off.
  if (auto owned = store.hold_owner_lock(root); !owned) return owned;
  const StoreLock held = store.lock();
  auto change = ItemChange::begin(store, root, json_str(meta, "id"), ItemChange::Kind::update);
  if (!change) return std::unexpected(change.error());
  auto saved = save_meta(held, *change, root, meta);
  if (saved) change->done();
  return saved;
}

}  // namespace bc::test
