/*
 * Test helpers that copy the store's index snapshot and search hits into plain JSON, write such
 * copies back as index.json, and apply reference sort orders. save_index writes under the store
 * lock and then drops the cached snapshot, so a later load_index parses the new file.
 * scan_index_text puts text into an in-memory file so scan_index can read it through a descriptor.
 */
#include "support/index_copy.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "store/index_read.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

// Stable sort of `v` by a precomputed key per element.
template <class T, class Key, class Less>
void stable_sort_by(std::vector<T>& v, const std::vector<Key>& keys, Less less) {
  // Sorts a permutation instead of the elements, so each key is computed once up front and equal
  // keys keep their input order.
  std::vector<std::size_t> order(v.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(keys[a], keys[b]); });
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (std::size_t i : order) sorted.push_back(std::move(v[i]));
  v = std::move(sorted);
}

}  // namespace

ItemIndex load_index(ItemStore& store, const std::filesystem::path& root) {
  const auto snap = load_index_shared(store, root);
  ItemIndex out;
  // For std::map the end hint only saves work when rows arrive in ascending id order; any other
  // order still inserts correctly.
  for (std::size_t i = 0; i < snap->rows.size(); ++i)
    out.emplace_hint(out.end(), snap->rows[i].row->id, snap->entry(i));
  return out;
}

std::string render_index(const ItemIndex& index) {
  std::vector<std::pair<const std::string*, const Json*>> rows;
  for (const auto& [id, entry] : index) rows.emplace_back(&id, &entry);
  // The map yields ascending ids, and the stable sort on `created` (compared as strings, larger
  // first) keeps that id order among equal values.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return value_field_str(*a.second, "created") > value_field_str(*b.second, "created");
  });
  Json ordered = Json::object();
  for (const auto& [id, entry] : rows) ordered[*id] = *entry;
  return dump_pretty(ordered);
}

void save_index(ItemStore& store, const std::filesystem::path& root, const ItemIndex& index) {
  const StoreLock held = store.lock();
  ASSERT_TRUE(write_file(index_path(root), render_index(index)));
  // The kept snapshot must go: a later file may get its inode number back with the same
  // size and times, and would then pass for the file that snapshot was parsed from.
  store.forget(index_cache_key(root));
}

std::vector<Json> search_items(ItemStore& store, const std::filesystem::path& root, std::string_view q,
                               std::string_view type, std::string_view category, std::string_view tag,
                               std::string_view from, std::string_view to, bool content) {
  // The trailing {} leaves the query's last member default-constructed.
  SearchQuery query{std::string(q),    std::string(type), std::string(category), std::string(tag),
                    std::string(from), std::string(to),   content,               {}};
  SearchHits hits = search_hits(store, root, query);
  std::vector<Json> out;
  out.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) out.push_back(hit_json(hits, i));
  return out;
}

void sort_results(std::vector<Json>& results, std::string_view sort) {
  if (sort == "oldest") {
    std::reverse(results.begin(), results.end());
  } else if (sort == "title") {
    std::vector<std::string> keys;
    keys.reserve(results.size());
    // Keys are lower-cased once per entry, so "apple" sorts before "Banana".
    for (const Json& x : results) keys.push_back(to_lower(value_field_str(x, "title")));
    stable_sort_by(results, keys, [](const std::string& a, const std::string& b) { return a < b; });
  } else if (sort == "type") {
    std::vector<std::pair<std::string, std::string>> keys;
    keys.reserve(results.size());
    for (const Json& x : results) keys.emplace_back(value_field_str(x, "type"), value_field_str(x, "created"));
    // Type ascending, then `created` descending: "image" entries come before "note" ones, and
    // within a type the larger `created` string comes first.
    stable_sort_by(results, keys, [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second > b.second;
    });
  }
}

ScanResult scan_index_text(std::string_view text, const std::function<void(const ScannedMember&)>& member) {
  // An in-memory file gives scan_index a real descriptor without touching disk, and UniqueFd
  // closes it on return.
  const UniqueFd fd(::memfd_create("index.json", MFD_CLOEXEC));
  if (fd.get() < 0 || !write_all(fd.get(), text)) {
    ADD_FAILURE() << "could not make a file of the text";
    return ScanResult::read_error;
  }
  return scan_index(fd.get(), member);
}

std::vector<Json> hits_json(const SearchHits& hits, std::size_t from, std::size_t to) {
  std::vector<Json> out;
  // The end is clamped to hits.size(), so a `from` at or past it yields an empty list.
  for (std::size_t i = from; i < std::min(to, hits.size()); ++i) out.push_back(hit_json(hits, i));
  return out;
}

}  // namespace bc
