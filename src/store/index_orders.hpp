#pragma once
// The orders of the list: newest first (the order of index.json), by title, by type; each
// made once per index snapshot or carried over from the one a writer made it from, and the
// same comparisons order a search's hits. Pure; any thread.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "store/index_row.hpp"

namespace bc {

// True when `a` was created later than `b` (`created` compared bytewise).
inline bool newer_first(const IndexRow& a, const IndexRow& b) { return a.created > b.created; }

// By lower-cased title alone.
inline bool title_first(const IndexRow& a, const IndexRow& b) { return a.title_lc() < b.title_lc(); }

// By lower-cased title, then newest first.
inline bool title_then_newest(const IndexRow& a, const IndexRow& b) {
  if (a.title_lc() != b.title_lc()) return title_first(a, b);
  return newer_first(a, b);
}

// By type (bytewise), then newest first.
inline bool type_then_newest(const IndexRow& a, const IndexRow& b) {
  if (a.type != b.type) return a.type < b.type;
  return newer_first(a, b);
}

// Positions 0 to n-1 ordered by `less` of their rows (row(p) gives the row at p); equal
// rows keep their positions' order, which for a snapshot's rows is ascending id.
template <class RowAt, class Less>
std::vector<std::uint32_t> sorted_positions(std::size_t n, RowAt row, Less less) {
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return less(row(a), row(b)); });
  return order;
}

// Where the row at position `p` before one change is after it (the change: an entry left
// from position `gone` or none, and is at position `now` or none); nullopt for the one
// that left.
inline std::optional<std::uint32_t> carried_position(std::uint32_t p, std::optional<std::size_t> gone,
                                                     std::optional<std::size_t> now) {
  if (gone && p == *gone) return std::nullopt;
  if (now && !gone && p >= *now) ++p;
  if (gone && !now && p > *gone) --p;
  return p;
}

// `before` (sorted_positions of the rows before one change) for the rows after it, which
// differ in one entry only: it left from position `gone` (or none) and is at position `now`
// (or none), where it goes by `less`, then by position.
template <class RowAt, class Less>
std::vector<std::uint32_t> carried_order(const std::vector<std::uint32_t>& before, std::optional<std::size_t> gone,
                                         std::optional<std::size_t> now, RowAt row, Less less) {
  std::vector<std::uint32_t> out;
  out.reserve(before.size() + 1);
  for (std::uint32_t p : before)
    if (const auto q = carried_position(p, gone, now)) out.push_back(*q);
  if (now) {
    const IndexRow& r = row(static_cast<std::uint32_t>(*now));
    const std::uint32_t at = static_cast<std::uint32_t>(*now);
    auto it = std::lower_bound(out.begin(), out.end(), at, [&](std::uint32_t x, std::uint32_t) {
      const IndexRow& o = row(x);
      if (less(o, r)) return true;
      if (less(r, o)) return false;
      return x < at;
    });
    out.insert(it, at);
  }
  return out;
}

}  // namespace bc
