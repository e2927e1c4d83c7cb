#pragma once
// The item index: index.json in the storage folder, one entry per item, so that lists,
// searches, facets and statistics never open the item folders.
//
// index.json is read in one pass by the first reader after it changed, and rewritten whole
// (a temporary file, then a rename) by every writer. The program keeps of each entry only
// what its readers need (IndexRow) and where its text lies in the file, which it keeps
// open: a list reads the few entries it answers with from there, and a writer copies the
// text of every entry it did not change from the old file to the new one where that text
// is in the writer's own form (an entry another program wrote otherwise is rendered anew,
// so the file is always the pretty form). Readers take no lock and see the whole old file or
// the whole new one. Writers (save_meta, index_upsert, index_remove, trash and restore) do their
// load-modify-save under the store lock, so no change is lost between two writers.
//
// Readers share the parsed copy the ItemStore keeps per storage folder, re-read whenever
// the file's identity (device, inode, size, modification and change times in nanoseconds)
// differs from the one it was parsed from; writers install the index they have just written.
//
// All functions may be called from any thread.

#include <atomic>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"
#include "store/index_scan.hpp"
#include "store/item_store.hpp"
#include "text/json.hpp"

namespace bc {

// Item id -> index entry, ordered by id (bytewise, which for ids is creation order). Values
// are whatever JSON the file held.
using ItemIndex = std::map<std::string, Json>;

// The 22 members of an index entry copied from `meta` in their fixed order (those the meta
// has), with a string `summary` cut to its first 1200 characters.
Json make_index_entry(const Json& meta);

// Short texts one after another in one allocation, each after its length (4 bytes).
class PackedTexts {
 public:
  PackedTexts() = default;
  explicit PackedTexts(const std::vector<std::string>& texts);
  // Calls f(std::string_view) for each text in order.
  template <class F>
  void each(F f) const {
    std::size_t i = 0;
    while (i < bytes_.size()) {
      std::uint32_t n;
      std::memcpy(&n, bytes_.data() + i, 4);
      f(std::string_view(bytes_).substr(i + 4, n));
      i += 4 + n;
    }
  }
  bool contains(std::string_view text) const;

 private:
  std::string bytes_;
};

// What lists, searches, filters, orders and facets read of one entry, worked out once
// when the entry is read or written; shared by every snapshot that holds the entry, and
// never changed. The entry's own text stays in index.json (see IndexSnapshot).
struct IndexRow {
  IndexRow(std::string key, const EntryFields& f);

  std::string id;        // its key in index.json
  std::string entry_id;  // value_field_str(entry, "id"), which names its content.txt
  std::string type;      // value_field_str(entry, "type")
  std::string created;   // value_field_str(entry, "created"), the order of index.json
  std::string category;  // value_field_str(entry, "category")
  std::string category_lc;
  bool has_tags = false;  // `tags` is a non-empty array
  PackedTexts tags;       // as the facets count them
  PackedTexts tags_lc;
  PackedTexts keywords;               // as the facets count them
  std::optional<std::uint64_t> size;  // `size` when a non-negative integer

  // The lower-cased search texts, back to back: title, keywords, entities, summary with
  // key points, and the rest.
  static constexpr std::size_t FIELDS = 5;
  std::string search;
  std::uint32_t field_end[FIELDS] = {};
  std::string_view field(std::size_t f) const {
    const std::uint32_t from = f == 0 ? 0 : field_end[f - 1];
    return std::string_view(search).substr(from, field_end[f] - from);
  }
  std::string_view title_lc() const { return field(0); }
  std::string_view day() const;  // the first 10 characters of `created`

  // One bit per hashed pair of adjacent bytes and search text the pair is found in
  // (pair_bit): a term with a pair whose bit is clear for a text does not occur in it.
  static constexpr std::size_t PAIR_BITS = 4096;
  std::uint64_t pairs[PAIR_BITS / 64] = {};
};

// The bit of a pair of adjacent bytes of search text `field` in IndexRow::pairs. The bits
// of one pair in the five texts lie in one word, PAIR_FIELD_STEP apart (rotating), so that
// one load per pair tells which texts may hold a term.
inline constexpr unsigned PAIR_FIELD_STEP = 13;
inline std::uint16_t pair_bit(char a, char b, std::size_t field = 0) {
  // Mixed well: the texts share a vocabulary, and a weaker mix let the common pairs of a
  // long text cover the bits of most words it lacks.
  std::uint32_t h = (static_cast<unsigned char>(a) + 1u) * 0x9E3779B1u + static_cast<unsigned char>(b) + 1u;
  h ^= h >> 15;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h %= IndexRow::PAIR_BITS;
  return static_cast<std::uint16_t>((h & ~63u) | ((h + PAIR_FIELD_STEP * static_cast<unsigned>(field)) & 63u));
}

// The file a snapshot's entries are read from: index.json as it was when read or written,
// kept open, so that a rename over it leaves its text as it was for whoever still holds it.
struct IndexFile {
  UniqueFd fd;
  IndexFileId id;
};

// One entry of a snapshot: its row and where its text lies in the snapshot's file.
struct IndexEntry {
  std::shared_ptr<const IndexRow> row;
  std::uint64_t off = 0, len = 0;  // the value's text
  std::uint64_t lead = 0;          // where the bytes before its key start
  bool standard_lead = false;      // those bytes are ",\n  <key>: "
  bool written_form = false;       // the value's text is the writer's own (in_written_form)
};

struct FacetCounts;  // store/facets.cpp

// A parsed index.json: its entries ordered by id, and the orders of the list. Immutable;
// shared by readers. What is worked out from it later (the title and type orders, the
// facet counts) is made once, on first use, or carried over from the snapshot a writer
// made it from.
class IndexSnapshot {
 public:
  std::shared_ptr<const IndexFile> file;  // null: no entries
  std::vector<IndexEntry> rows;           // ascending id
  // Positions in `rows`, newest `created` first, equal ones by ascending id (the order of
  // index.json and of a list without terms).
  std::vector<std::uint32_t> newest;

  // The position of `id` in `rows`.
  std::optional<std::size_t> find(std::string_view id) const;
  // The entry at `pos` as JSON, read from the file; an empty object when its text cannot
  // be read back (the file changed in place behind the program's back).
  Json entry(std::size_t pos) const;
  // The entry's text as the file holds it.
  std::optional<std::string> text(std::size_t pos) const;

  // Positions in `rows` by lower-cased title, then as `newest`; by type, then as `newest`.
  const std::vector<std::uint32_t>& by_title() const;
  const std::vector<std::uint32_t>& by_type() const;
  // The facet counts (store/facets.cpp).
  const FacetCounts& facet_counts() const;

  // What a writer's successor of `before` carries over: the newest-first order, and every
  // order and count `before` had made, changed for the one entry that differs: it was at
  // position `gone` of `before` and is at position `now` here (either may be none).
  // `before` and this snapshot differ in that entry only; `rows` must be set.
  void carry_from(const IndexSnapshot& before, std::optional<std::size_t> gone,
                  std::optional<std::size_t> now);

 private:
  mutable std::once_flag title_once_, type_once_, facets_once_;
  mutable std::vector<std::uint32_t> by_title_, by_type_;  // written inside their once
  mutable std::shared_ptr<const FacetCounts> facets_;
  mutable std::atomic<bool> title_made_{false}, type_made_{false}, facets_made_{false};
};

// The newest-first order by `created` alone: true when `a` was created later than `b`.
// Sorts that use it keep equal ones in ascending id order.
bool newer_first(const IndexRow& a, const IndexRow& b);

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

// The prefix of every message about a failed write of index.json.
inline constexpr std::string_view INDEX_WRITE_FAILED = "Could not save the index: ";

// Load, set index[id] = entry (replacing an older one), save. Errors start with
// INDEX_WRITE_FAILED (store/item_change.hpp); index.json and the kept snapshot are then
// as they were.
//
// A writer (this one and index_remove) that finds an index.json it cannot read or parse
// keeps it aside as "index.json.broken-<stamp>" (renamed, never deleted) and rebuilds the
// index from the items' meta.json files before applying its change, so no other item drops
// out. A writer that cannot open or read index.json for a passing reason (no descriptor or
// memory to spare, a read error) leaves it as it is and fails.
Result<void> index_upsert(const StoreLock& held, const std::filesystem::path& root, std::string_view id,
                          Json entry);

// Load, erase index[id] (whether or not present), save. Errors as index_upsert.
Result<void> index_remove(const StoreLock& held, const std::filesystem::path& root, std::string_view id);

// The pretty text save_index writes for `index` (newest first).
std::string render_index(const ItemIndex& index);

}  // namespace bc
