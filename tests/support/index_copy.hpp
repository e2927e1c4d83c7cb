#pragma once
// Whole copies of the item index for tests: what the program keeps as rows and offsets,
// read back into plain JSON values to compare, and index files written from such values.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/index_copy.hpp"
#include "store/index_scan.hpp"
#include "store/item_store.hpp"
#include "store/search.hpp"
#include "text/json.hpp"

namespace bc {

// Item id -> index entry, ordered by id (bytewise, which for ids is creation order). Values
// are whatever JSON the file held.
using ItemIndex = std::map<std::string, Json>;

// The store's snapshot of root/index.json as a copy of every entry.
ItemIndex load_index(ItemStore& store, const std::filesystem::path& root);

// The pretty text the writer gives `index`: one object, newest `created` first (ties in
// ascending id order), each member's value pretty-printed one level in.
std::string render_index(const ItemIndex& index);

// Writes render_index(index) as root/index.json (durably; the folder is not made) and lets
// the store's kept snapshot go. Fails the test on a write error.
void save_index(ItemStore& store, const std::filesystem::path& root, const ItemIndex& index);

// The query (no sort) with copies of the entries, each with "_score" (unsigned) appended last.
std::vector<Json> search_items(ItemStore& store, const std::filesystem::path& root, std::string_view q,
                               std::string_view type, std::string_view category, std::string_view tag,
                               std::string_view from, std::string_view to, bool content);

// The API's `sort` values applied to a list of entries, stably, from their own members:
// "title" (lower-cased), "type" (then newest `created`), "oldest" (the whole list reversed);
// any other value keeps the order. The oracle for the orders the index keeps.
void sort_results(std::vector<Json>& results, std::string_view sort);

// scan_index of a file that holds `text`.
ScanResult scan_index_text(std::string_view text, const std::function<void(const ScannedMember&)>& member);

// hit_json of the hits from `from` up to `to` (or the last), in order.
std::vector<Json> hits_json(const SearchHits& hits, std::size_t from, std::size_t to);

}  // namespace bc
