#pragma once
// The trash: deleting moves an item's whole folder into root/trash and drops its index
// entry; restoring moves it back and indexes it again. Nothing is ever removed.
//
// Called from request tasks without the capture mutex, under the store lock, which each
// move and its index change need held. Any thread.

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "store/item_store.hpp"
#include "text/json.hpp"

namespace bc {

// One row of the trash: {"id", "title", "type", "created", "trashed"}.
using TrashEntry = Json;

// Moves root/items/<id> to root/trash/<id> (root/trash/<id>-HHMMSS when that name is taken)
// with the folder's modification time set to the time of the move, and removes the id
// from the index, all or nothing (the folder's old time back when it fails). Errors:
// ITEM_NOT_FOUND when there is no such folder; the file system's message or the index's
// (INDEX_WRITE_FAILED ...), with the folder back in place (where the move back fails too,
// the next change under the store lock makes it, store/item_change.hpp). The id is used
// as given.
Result<void> trash_item(const StoreLock& held, const std::filesystem::path& root, std::string_view id);

// Moves root/trash/<id> back to root/items/<id> when nothing is there, and indexes it from
// its meta.json (an unreadable meta leaves it unindexed), all or nothing. Errors: "That
// item is not in the trash or already exists."; the file system's or the index's, with
// the folder back in the trash (or, where that move fails too, moved by the next change).
Result<void> restore_item(const StoreLock& held, const std::filesystem::path& root, std::string_view id);

// The trashed folders, newest `trashed` (the folder's modification time: the time of the
// move for folders that trash_item moved) first.
std::vector<TrashEntry> list_trash(const std::filesystem::path& root);

// The trash list's order: true when `a` was trashed later than `b` ("trashed" read with
// value_field_str, compared bytewise). For stable sorts only.
bool cmp_trashed_newest(const Json& a, const Json& b);

}  // namespace bc
