#pragma once
// The item index: index.json in the storage folder, one entry per item, so that lists,
// searches, facets and statistics never open the item folders.
//
// index.json is read whole by every reader and rewritten whole (a temporary file, then a
// rename) by every writer. Readers take no lock and see the whole old file or the whole new
// one. Writers (save_meta, index_upsert, index_remove, trash and restore) do their
// load-modify-save under the store lock, so no change is lost between two writers.
//
// Readers share the parsed copy the ItemStore keeps per storage folder, re-read whenever
// the file's identity (device, inode, size, modification and change times in nanoseconds)
// differs from the one it was parsed from; writers install the index they have just written.
//
// All functions may be called from any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "store/item_store.hpp"
#include "store/json.hpp"

namespace bc {

// Item id -> index entry, ordered by id (bytewise, which for ids is creation order). Values
// are whatever JSON the file held.
using ItemIndex = std::map<std::string, Json>;

// The 22 members of an index entry copied from `meta` in their fixed order (those the meta
// has), with a string `summary` cut to its first 1200 characters.
Json make_index_entry(const Json& meta);

// One entry of a loaded index, shared by every snapshot that holds it; immutable.
struct IndexRow {
  explicit IndexRow(Json e);
  IndexRow(Json e, std::string rendered);
  Json entry;
  std::string created;  // value_field_str(entry, "created"), the order of index.json
  // The entry as index.json holds it (indented one level); empty in a row parsed from
  // the file, until a writer replaces the row by one that has it.
  std::string rendered;
};

// A parsed index.json: id -> row, ordered by id. Immutable; shared by readers.
struct IndexSnapshot {
  std::map<std::string, std::shared_ptr<const IndexRow>> rows;
};

// The parsed index.json of `root`: empty when it is missing, unreadable, not valid UTF-8,
// not one JSON object, nested deeper than JsonLimits allows, or has text after it. Leading U+FEFF are
// skipped; a key given twice takes its later value. The snapshot is shared and never changes.
std::shared_ptr<const IndexSnapshot> load_index_shared(ItemStore& store, const std::filesystem::path& root);

// As load_index_shared, as a copy the caller owns (costs a copy of every entry).
ItemIndex load_index(ItemStore& store, const std::filesystem::path& root);

// Writes `index` as index.json, newest `created` first (ties in ascending id order), as
// pretty JSON through a temporary file and a rename. Errors are dropped; the storage folder
// is not created. Takes the store lock.
void save_index(ItemStore& store, const std::filesystem::path& root, const ItemIndex& index);

// Load, set index[id] = entry (replacing an older one), save.
//
// A writer (this one and index_remove) that finds an index.json it cannot read or parse
// keeps it aside as "index.json.broken-<stamp>" (renamed, never deleted) and rebuilds the
// index from the items' meta.json files before applying its change, so no other item drops
// out. A writer that cannot open or read index.json for a passing reason (no descriptor or
// memory to spare, a read error) leaves it as it is and drops its own change.
void index_upsert(const StoreLock& held, const std::filesystem::path& root, std::string_view id, Json entry);
void index_upsert(ItemStore& store, const std::filesystem::path& root, std::string_view id, Json entry);

// Load, erase index[id] (whether or not present), save.
void index_remove(const StoreLock& held, const std::filesystem::path& root, std::string_view id);
void index_remove(ItemStore& store, const std::filesystem::path& root, std::string_view id);

// The pretty text save_index writes for `index` (newest first).
std::string render_index(const ItemIndex& index);

}  // namespace bc
