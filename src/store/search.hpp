#pragma once
// The archive query (filters, scored terms) and the list orderings.
//
// search_hits filters and scores the rows of the item store's snapshot of index.json (no
// lock) and, when asked for content, reads each surviving item's content.txt. Safe from any
// thread; blocks on the file system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/index_snapshot.hpp"
#include "store/item_store.hpp"
#include "store/work_shares.hpp"
#include "text/json.hpp"
#include "text/regex.hpp"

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
  // The API's `sort`: "title", "type", "oldest" (the whole result reversed); anything
  // else keeps the search order (best match, then newest; newest first without terms).
  std::string sort;
};

// The terms of a query: the quoted phrases (lower-cased, in order), then the words.
std::vector<std::string> search_terms(std::string_view q);

// One result: the entry at `pos` of the snapshot's rows, and its score.
struct SearchHit {
  std::uint32_t pos;
  std::uint64_t score;
};

// The hits in the order asked for: either listed, or (for a list of every entry without
// terms) an order the snapshot keeps, read forwards or backwards, each hit scoring 0.
class SearchHits {
 public:
  std::shared_ptr<const IndexSnapshot> index;         // the snapshot the hits are of
  std::vector<SearchHit> hits;                        // when no order is given
  const std::vector<std::uint32_t>* order = nullptr;  // in `index`
  bool reversed = false;

  std::size_t size() const { return order ? order->size() : hits.size(); }
  SearchHit at(std::size_t i) const {
    if (!order) return hits[i];
    return SearchHit{(*order)[reversed ? order->size() - 1 - i : i], 0};
  }
};

// The query in the order it asks for, without reading any entry's text: the fast path for
// the list and search actions. A search of many entries or of their content hands shares
// of its work to `post` and does the rest itself; without `post`, it all runs on the
// calling thread.
SearchHits search_hits(ItemStore& store, const std::filesystem::path& root, const SearchQuery& query,
                       const PostTask& post = {});

// The entry of hit `i` as JSON (read from index.json), with "_score" appended last.
Json hit_json(const SearchHits& hits, std::size_t i);

// The JSON array text dump_compact gives for hit_json of each hit from `from` up to `to`
// (or the last), in order: each entry's kept text copied into it without a parse where
// append_compact_copy can (and the entry is an object without "_score"), parsed and dumped
// otherwise; shares of the parsing go to `post`.
std::string hits_text(const SearchHits& hits, std::size_t from, std::size_t to, const PostTask& post = {});

}  // namespace bc
