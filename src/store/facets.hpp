#pragma once
// Read-only summaries of the archive: the facet counts of the search page and the storage
// figures. The counts are made once per index snapshot the item store keeps (and carried
// over by writers); no lock is taken. Any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "store/index_snapshot.hpp"
#include "store/item_store.hpp"
#include "text/json.hpp"

namespace bc {

// {"categories": {...}, "tags": {...}, "types": {...}, "keywords": {...}}, each name -> count,
// most frequent first (ties by name, bytewise), at most 1000, 1000, 100 and 150 names.
using FacetSummary = Json;

// {"items", "types", "originals_bytes", "disk_bytes", "disk_human", "trash", "storage"}.
using StoreStats = Json;

// The summary of the current index of `root`, made once per snapshot.
FacetSummary facets(ItemStore& store, const std::filesystem::path& root);

// The summary of one snapshot (made once for it, or carried over from the snapshot a
// writer made it from).
FacetSummary summarise_facets(const IndexSnapshot& index);

// Counts the indexed items by type, sums their sizes, measures the storage folder and
// counts the trash. Walks the whole storage folder: cost grows with the number of files.
StoreStats store_stats(ItemStore& store, const std::filesystem::path& root);

// Total size in bytes of the files below `dir`, following links to directories; a link
// back to a folder on the way down (a cycle) counts nothing. A link to a file counts its
// own size. Unreadable parts count 0.
std::uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace bc
