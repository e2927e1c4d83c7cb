#pragma once
// Writing the item index: every writer rewrites index.json whole through a temporary
// file, a flush and a rename (store/index_read.hpp reads it). The text of every entry the
// writer did not change is copied from the old file to the new one where that text is in
// the writer's own form (an entry another program wrote otherwise is rendered anew, so the
// file is always the pretty form), and the new snapshot carries over what the old one had
// worked out. Writers do their load-modify-save under the store lock, so no change is lost
// between two writers. Any thread.

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"
#include "store/item_store.hpp"
#include "text/json.hpp"

namespace bc {

// The prefix of every message about a failed write of index.json.
inline constexpr std::string_view INDEX_WRITE_FAILED = "Could not save the index: ";

// Load, set index[id] = entry (replacing an older one), save. Errors start with
// INDEX_WRITE_FAILED; index.json and the kept snapshot are then as they were.
//
// A writer (this one and index_remove) that finds an index.json it cannot read or parse
// keeps it aside as "index.json.broken-<stamp>" (renamed, never deleted) and rebuilds the
// index from the items' meta.json files before applying its change, so no other item drops
// out; one that finds no index.json rebuilds it the same way. A writer that cannot open or
// read index.json for a passing reason (no descriptor or memory to spare, a read error)
// leaves it as it is and fails.
Result<void> index_upsert(const StoreLock& held, const std::filesystem::path& root, std::string_view id,
                          Json entry);

// Load, erase index[id] (whether or not present), save. Errors as index_upsert.
Result<void> index_remove(const StoreLock& held, const std::filesystem::path& root, std::string_view id);

}  // namespace bc
