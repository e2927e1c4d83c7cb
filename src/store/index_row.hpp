#pragma once
// What lists, searches, filters, orders and facets read of one index entry, worked out
// once when the entry is read or written. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/index_entry.hpp"
#include "text/packed_texts.hpp"

namespace bc {

// One entry's row: shared by every snapshot that holds the entry, and never changed. The
// entry's own text stays in index.json (store/index_snapshot.hpp).
struct alignas(64) IndexRow {
  IndexRow(std::string key, const EntryFields& f);

  // What a search reads of each row comes first: these members fill the row's first two
  // cache lines, and its pair bits the eight after them.
  std::string entry_id;  // value_field_str(entry, "id"), which names its content.txt
  std::string type;      // value_field_str(entry, "type")
  // The lower-cased search texts, back to back: title, keywords, entities, summary with
  // key points, and the rest; then SEARCH_PAD zero bytes, so that a scan may read a block
  // past the end of any text.
  static constexpr std::size_t FIELDS = 5;
  static constexpr std::size_t SEARCH_PAD = 64;
  std::string search;
  std::uint32_t field_end[FIELDS] = {};

  // One bit per hashed pair of adjacent bytes and search text the pair is found in
  // (pair_bit): a term with a pair whose bit is clear for a text does not occur in it.
  static constexpr std::size_t PAIR_BITS = 4096;
  alignas(64) std::uint64_t pairs[PAIR_BITS / 64] = {};

  std::string id;        // its key in index.json
  std::string created;   // value_field_str(entry, "created"), the order of index.json
  std::string category;  // value_field_str(entry, "category")
  std::string category_lc;
  bool has_tags = false;  // `tags` is a non-empty array
  PackedTexts tags;       // as the facets count them
  PackedTexts tags_lc;
  PackedTexts keywords;               // as the facets count them
  std::optional<std::uint64_t> size;  // `size` when a non-negative integer

  std::string_view field(std::size_t f) const {
    const std::uint32_t from = f == 0 ? 0 : field_end[f - 1];
    return std::string_view(search).substr(from, field_end[f] - from);
  }
  std::string_view title_lc() const { return field(0); }
  std::string_view day() const;  // the first 10 characters of `created`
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

}  // namespace bc
