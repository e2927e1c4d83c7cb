#pragma once
// The trash: deleting moves an item's whole folder into root/trash and drops its index
// entry; restoring moves it back and indexes it again. Nothing is ever removed.
//
// Called from request tasks without the capture mutex. Each move and its index change
// happen under the store lock (taken here: never call these while holding it). Any thread.

#include <filesystem>
#include <string_view>
#include <vector>

#include "store/item_store.hpp"
#include "store/json.hpp"

namespace bc {

// One row of the trash: {"id", "title", "type", "created", "trashed"}.
using TrashEntry = Json;

// Moves root/items/<id> to root/trash/<id> (root/trash/<id>-HHMMSS when that name is taken)
// and removes the id from the index. True when the folder was moved; the move stands even
// when the index cannot be written. The id is used as given.
bool trash_item(ItemStore& store, const std::filesystem::path& root, std::string_view id);

// Moves root/trash/<id> back to root/items/<id> when nothing is there, and indexes it from
// its meta.json (an unreadable meta leaves it unindexed). True when the folder was moved.
bool restore_item(ItemStore& store, const std::filesystem::path& root, std::string_view id);

// The trashed folders, newest `trashed` (folder modification time) first.
std::vector<TrashEntry> list_trash(const std::filesystem::path& root);

}  // namespace bc
