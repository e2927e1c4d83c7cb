#include "store/facets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/item_index.hpp"
#include "store/trash.hpp"

namespace bc {
namespace {

using Counts = std::map<std::string, std::uint64_t>;

// Counts by name while going through one snapshot. Names are views into the snapshot's
// strings (alive for the whole count); texts made from other JSON values are kept in
// `made`.
struct Counter {
  std::unordered_map<std::string_view, std::uint64_t> counts;
  std::deque<std::string> made;

  void add(std::string_view name) { ++counts[name]; }
  void add_value(const Json& v) {
    if (v.is_string()) {
      add(v.get_ref<const std::string&>());
    } else {
      add(made.emplace_back(dump_compact(v)));
    }
  }
  void add_elements(const Json& entry, std::string_view key) {
    if (!entry.is_object()) return;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_array()) return;
    for (const Json& e : *it) add_value(e);
  }
  // The member `key` as value_field_str reads it ("" when missing or null).
  void add_field(const Json& entry, std::string_view key, bool skip_empty) {
    const Json* v = nullptr;
    if (entry.is_object()) {
      auto it = entry.find(key);
      if (it != entry.end() && !it->is_null()) v = &*it;
    }
    if (!v) {
      if (!skip_empty) add("");
      return;
    }
    if (v->is_string() && skip_empty && v->get_ref<const std::string&>().empty()) return;
    add_value(*v);
  }

  // As top_counts: higher count first, equal counts by name (bytewise), at most n.
  Json top(std::size_t n) const {
    std::vector<std::pair<std::string_view, std::uint64_t>> rows(counts.begin(), counts.end());
    const auto before = [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    };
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
};

bool is_unsigned(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirKey&) const = default;
};

// `ancestors` are the folders on the way down to `dir` (itself included): a link back to
// one of them would make the walk endless, so such a link counts nothing. Takes ownership
// of the descriptor `dfd` of `dir`.
std::uint64_t dir_size_walk(int dfd, std::vector<DirKey>& ancestors) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  std::uint64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    if (::fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;  // skipped
    struct stat target = own;
    const bool followed = !S_ISLNK(own.st_mode) || ::fstatat(dfd, e->d_name, &target, 0) == 0;
    if (followed && S_ISDIR(target.st_mode)) {
      const DirKey key{target.st_dev, target.st_ino};
      if (std::find(ancestors.begin(), ancestors.end(), key) != ancestors.end()) continue;
      int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) continue;  // a folder that cannot be read counts 0
      ancestors.push_back(key);
      total += dir_size_walk(sub, ancestors);
      ancestors.pop_back();
    } else {
      total += static_cast<std::uint64_t>(own.st_size);  // a link's own size, as listed
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

Json top_counts(const Counts& counts, std::size_t n) {
  std::vector<std::pair<const std::string*, std::uint64_t>> rows;
  rows.reserve(counts.size());
  for (const auto& [name, count] : counts) rows.emplace_back(&name, count);
  // The map is in name order already, so a stable sort by count leaves ties by name.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out = Json::object();
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) out.emplace(*rows[i].first, rows[i].second);
  return out;
}

FacetSummary summarise_facets(const IndexSnapshot& index) {
  Counter categories, tags, types, keywords;
  for (const auto& [id, row] : index.rows) {
    const Json& entry = row->entry;
    categories.add_field(entry, "category", true);
    tags.add_elements(entry, "tags");
    types.add_field(entry, "type", false);
    keywords.add_elements(entry, "keywords");
  }
  Json out = Json::object();
  out["categories"] = categories.top(1000);
  out["tags"] = tags.top(1000);
  out["types"] = types.top(100);
  out["keywords"] = keywords.top(150);
  return out;
}

FacetSummary facets(ItemStore& store, const std::filesystem::path& root) {
  return store.facets(root, load_index_shared(store, root));
}

std::uint64_t dir_size(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  std::vector<DirKey> ancestors;
  struct stat st {};
  if (::fstat(dfd, &st) == 0) ancestors.push_back(DirKey{st.st_dev, st.st_ino});
  return dir_size_walk(dfd, ancestors);
}

StoreStats store_stats(ItemStore& store, const std::filesystem::path& root) {
  const auto index = load_index_shared(store, root);
  Json types = Json::object();
  std::uint64_t originals = 0;
  for (const auto& [id, row] : index->rows) {
    const Json& entry = row->entry;
    const std::string type = value_field_str(entry, "type");
    auto it = types.find(type);
    if (it == types.end()) {
      types.emplace(type, std::uint64_t{1});
    } else {
      *it = it->get<std::uint64_t>() + 1;
    }
    if (entry.is_object()) {
      auto size = entry.find("size");
      if (size != entry.end() && is_unsigned(*size)) originals += size->get<std::uint64_t>();
    }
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
