#pragma once
// Reading the item index: index.json in the storage folder, one entry per item, so that
// lists, searches, facets and statistics never open the item folders.
//
// index.json is read in one pass by the first reader after it changed. The program keeps
// of each entry only what its readers need (IndexRow) and where its text lies in the file,
// which it keeps open (store/index_snapshot.hpp): a list reads the few entries it answers
// with from there. Readers take no lock and see the whole old file or the whole new one
// (writers rename a new file into place: store/index_write.hpp).
//
// Readers share the snapshot the ItemStore keeps per storage folder, re-read whenever the
// file's identity differs from the one it was parsed from; writers install the snapshot
// they have just written. Any thread.

#include <filesystem>
#include <memory>

#include "store/index_snapshot.hpp"
#include "store/item_store.hpp"

namespace bc {

// root/index.json.
std::filesystem::path index_path(const std::filesystem::path& root);

// The parsed index.json of `root`: empty when it is missing, unreadable, not valid UTF-8,
// not one JSON object, nested deeper than JsonLimits allows, or has text after it. Leading
// U+FEFF are skipped; a key given twice takes its later value. The snapshot is shared and
// never changes. Reading a large file hands shares of building its rows to the store's
// helpers.
std::shared_ptr<const IndexSnapshot> load_index_shared(ItemStore& store, const std::filesystem::path& root);

// True when load_index_shared would not parse index.json: it is missing, or the store holds
// its parse. Costs an open and an fstat.
bool index_ready(ItemStore& store, const std::filesystem::path& root);

// What a reader found at index.json.
enum class IndexState {
  ok,
  missing,
  unusable,  // there, but not an index (the empty snapshot stands in)
  busy,      // could not be had for a reason that passes (no descriptor or memory to
             // spare, a read error); nothing is known about its text then
};

struct IndexRead {
  IndexState state = IndexState::missing;
  CachedIndex snap;  // `index` is the empty snapshot unless `state` is ok
};

// load_index_shared with what it found, for the writers.
IndexRead read_index(ItemStore& store, const std::filesystem::path& root);

}  // namespace bc
