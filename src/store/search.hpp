#pragma once
// The archive query (filters, scored terms) and the list orderings.
//
// search_items reads index.json (no lock) and, when asked for content, each surviving
// item's content.txt. Safe from any thread; blocks on the file system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/item_index.hpp"
#include "store/json.hpp"
#include "store/regex.hpp"

namespace bc {

// "\"([^\"]+)\"", compiled once on first use; shared by all threads.
const Regex& QUOTED_PHRASE_RE();

// What a query asks for. Every text takes part only when it is not empty (no trimming).
struct SearchQuery {
  std::string q;
  std::string type;      // exact, case kept
  std::string category;  // compared lower-cased
  std::string tag;       // one of the entry's tags, compared lower-cased
  std::string from;      // the 10-character prefix of `created` must not sort before it
  std::string to;        // ... nor after it
  bool content = false;  // also search each item's content.txt
};

// The terms of a query: the quoted phrases (lower-cased, in order), then the words.
std::vector<std::string> search_terms(std::string_view q);

// Appends to `out` the full lower-case form of `s` (valid UTF-8): the same text as
// to_lower(s), without its cost on ASCII and on characters whose lower case needs no
// context.
void append_search_lower(std::string_view s, std::string& out);

// One result: an entry of the index snapshot `index` and its score. `entry` stays valid
// as long as the SearchHits that holds it.
struct SearchHit {
  const Json* entry;
  std::uint64_t score;
};

struct SearchHits {
  std::shared_ptr<const IndexSnapshot> index;  // keeps the entries alive
  std::vector<SearchHit> hits;                 // best match first (no terms: newest first)
};

// Runs a task on another thread, later (a pool of blocking threads). May also never run
// it, or throw: whatever was not started is done by the thread that posted it.
using PostTask = std::function<void(std::function<void()>)>;

// The query without copying entries: the fast path for the list and search actions. A
// content search hands shares of its work to `post` and does the rest itself; without
// `post`, it all runs on the calling thread.
SearchHits search_hits(ItemStore& store, const std::filesystem::path& root, const SearchQuery& query,
                       const PostTask& post = {});

// A copy of the hit's entry with "_score" appended last.
Json hit_json(const SearchHit& hit);

// The query with copies of the entries, each with "_score" (unsigned) appended last.
std::vector<Json> search_items(ItemStore& store, const std::filesystem::path& root, std::string_view q,
                               std::string_view type, std::string_view category, std::string_view tag,
                               std::string_view from, std::string_view to, bool content);

// What a search needs of each row of `index`, for ItemStore::prepared, which keeps it for
// the snapshot. Reuses the prepared form of the rows `index` shares with the snapshot
// `previous` (may be null) was made for; lets `previous` go first when they share none.
std::shared_ptr<const PreparedIndex> prepare_index(const IndexSnapshot& index,
                                                   std::shared_ptr<const PreparedIndex> previous);

// The trash list's order: true when `a` was trashed later than `b` ("trashed" read with
// value_field_str, compared bytewise). For stable sorts only.
bool cmp_trashed_newest(const Json& a, const Json& b);

// The API's `sort` values applied to a search result, stably: "title", "type", "oldest"
// (the whole list reversed); any other value keeps the order.
void sort_results(std::vector<Json>& results, std::string_view sort);
void sort_hits(SearchHits& hits, std::string_view sort);

}  // namespace bc
