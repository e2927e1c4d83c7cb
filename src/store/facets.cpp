/*
 * Builds the facet counts of an index snapshot and the storage statistics. FacetCounts is a
 * snapshot part: count_facets counts every row of a snapshot from scratch, and carried makes the
 * counts of a following snapshot from a copy of these by taking away the removed row and adding
 * the new one, then summarising again. summarise_facets and facets hand out that part's summary,
 * while store_stats adds item counts by type, summed sizes, a walk of the storage folder by
 * dir_size and the trash count.
 */
#include "store/facets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "store/index_read.hpp"
#include "store/trash.hpp"

namespace bc {
namespace {

using NameCounts = std::unordered_map<std::string, std::uint64_t>;

// At most n names of `counts` (name -> count, any map): higher count first, equal counts
// by name (bytewise).
template <class CountMap>
Json top_of(const CountMap& counts, std::size_t n) {
  // The rows view the map's keys, so `counts` must outlive them; the names are copied into `out`
  // before returning.
  std::vector<std::pair<std::string_view, std::uint64_t>> rows(counts.begin(), counts.end());
  const auto before = [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  // Only the first n rows get ordered when there are more: with counts {a:2, b:5, c:2} and n = 2
  // the result is b:5, a:2.
  if (rows.size() > n) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end(), before);
    rows.resize(n);
  } else {
    std::sort(rows.begin(), rows.end(), before);
  }
  Json out = Json::object();
  for (const auto& [name, count] : rows) out.emplace(std::string(name), count);
  return out;
}

}  // namespace

namespace {

// The counts of one snapshot, with the summary made from them.
struct FacetCounts final : SnapshotPart {
  NameCounts categories, tags, types, keywords;
  FacetSummary summary;

  // Adds (by +1) or takes away (by -1) what one entry counts.
  void apply(const IndexRow& row, int by) {
    // Taking away a name that is not counted does nothing, and a count that reaches 0 is erased,
    // so no summary ever lists a name with count 0.
    const auto add = [by](NameCounts& c, std::string_view name) {
      if (by > 0) {
        ++c[std::string(name)];
        return;
      }
      auto it = c.find(std::string(name));
      if (it != c.end() && --it->second == 0) c.erase(it);
    };
    // An empty category is not counted, but the type is counted even when empty.
    if (!row.category.empty()) add(categories, row.category);
    for (std::string_view t : row.tags) add(tags, t);
    add(types, row.type);
    for (std::string_view k : row.keywords) add(keywords, k);
  }
  void summarise() {
    summary = Json::object();
    summary["categories"] = top_of(categories, 1000);
    summary["tags"] = top_of(tags, 1000);
    summary["types"] = top_of(types, 100);
    summary["keywords"] = top_of(keywords, 150);
  }

  // The whole of this snapshot's counts is copied, so the cost grows with the number of distinct
  // names; this part itself never changes.
  std::shared_ptr<const SnapshotPart> carried(const IndexRow* removed, const IndexRow* added) const override {
    auto c = std::make_shared<FacetCounts>(*this);
    if (removed) c->apply(*removed, -1);
    if (added) c->apply(*added, +1);
    c->summarise();
    return c;
  }
};

std::shared_ptr<const SnapshotPart> count_facets(const IndexSnapshot& index) {
  auto c = std::make_shared<FacetCounts>();
  for (const IndexEntry& e : index.rows) c->apply(*e.row, +1);
  c->summarise();
  return c;
}

struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirKey&) const = default;
};

// `ancestors` are the folders on the way down to `dir` (itself included): a link back to
// one of them would make the walk endless, so such a link counts nothing.
std::uint64_t dir_size_walk(UniqueFd dir, std::vector<DirKey>& ancestors) {
  const int dfd = dir.get();
  // Only after fdopendir succeeded does `d` own the descriptor, hence the release after the check.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dfd), ::closedir);
  if (!d) return 0;
  dir.release();  // closed with `d`
  std::uint64_t total = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    // An entry that is gone or cannot be examined by now adds nothing.
    if (::fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;  // skipped
    struct stat target = own;
    // For a link whose target cannot be examined, `followed` is false and the link counts its own
    // size.
    const bool followed = !S_ISLNK(own.st_mode) || ::fstatat(dfd, e->d_name, &target, 0) == 0;
    if (followed && S_ISDIR(target.st_mode)) {
      const DirKey key{target.st_dev, target.st_ino};
      // Only the folders on the current path are checked: a folder reached by two other paths
      // counts twice.
      if (std::find(ancestors.begin(), ancestors.end(), key) != ancestors.end()) continue;
      UniqueFd sub(::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (sub.get() < 0) continue;  // a folder that cannot be read counts 0
      // Pushed before and popped after the descent, so `ancestors` is always the current path.
      ancestors.push_back(key);
      total += dir_size_walk(std::move(sub), ancestors);
      ancestors.pop_back();
    } else {
      // Folders themselves add nothing; files and other entries add their own listed size.
      total += static_cast<std::uint64_t>(own.st_size);  // a link's own size, as listed
    }
  }
  return total;
}

}  // namespace

FacetSummary summarise_facets(const IndexSnapshot& index) {
  // The cast holds because the part made by count_facets is always a FacetCounts.
  return static_cast<const FacetCounts&>(index.part(count_facets)).summary;
}

FacetSummary facets(ItemStore& store, const std::filesystem::path& root) {
  return summarise_facets(*load_index_shared(store, root));
}

std::uint64_t dir_size(const std::filesystem::path& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return 0;
  std::vector<DirKey> ancestors;
  struct stat st {};
  // When fstat fails, the root is missing from `ancestors`, so a link back to it is walked once
  // before its own entry stops it.
  if (::fstat(dfd.get(), &st) == 0) ancestors.push_back(DirKey{st.st_dev, st.st_ino});
  return dir_size_walk(std::move(dfd), ancestors);
}

StoreStats store_stats(ItemStore& store, const std::filesystem::path& root) {
  const auto index = load_index_shared(store, root);
  Json types = Json::object();
  std::uint64_t originals = 0;
  for (const IndexEntry& e : index->rows) {
    const IndexRow& row = *e.row;
    auto it = types.find(row.type);
    if (it == types.end()) {
      types.emplace(row.type, std::uint64_t{1});
    } else {
      *it = it->get<std::uint64_t>() + 1;
    }
    // Rows without a size add nothing to the originals.
    if (row.size) originals += *row.size;
  }
  const std::uint64_t disk = dir_size(root);
  Json out = Json::object();
  out["items"] = static_cast<std::uint64_t>(index->rows.size());
  out["types"] = std::move(types);
  out["originals_bytes"] = originals;
  out["disk_bytes"] = disk;
  out["disk_human"] = human_size(disk);
  out["trash"] = static_cast<std::uint64_t>(list_trash(root).size());
  out["storage"] = root.string();
  return out;
}

}  // namespace bc
