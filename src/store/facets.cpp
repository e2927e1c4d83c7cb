#include "store/facets.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "store/item_index.hpp"
#include "store/trash.hpp"

namespace bc {
namespace {

using Counts = std::map<std::string, std::uint64_t>;

std::string element_text(const Json& v) { return v.is_string() ? v.get<std::string>() : dump_compact(v); }

void count_elements(const Json& entry, std::string_view key, Counts& counts) {
  if (!entry.is_object()) return;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return;
  for (const Json& e : *it) ++counts[element_text(e)];
}

bool is_unsigned(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirKey&) const = default;
};

// `ancestors` are the folders on the way down to `dir` (itself included): a link back to
// one of them would make the walk endless, so such a link counts nothing.
std::uint64_t dir_size_walk(const std::filesystem::path& dir, std::vector<DirKey>& ancestors) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::uint64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path p = dir / e->d_name;
    struct stat own {};
    if (::lstat(p.c_str(), &own) != 0) continue;  // an entry that cannot be read is skipped
    struct stat target {};
    if (::stat(p.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      const DirKey key{target.st_dev, target.st_ino};
      if (std::find(ancestors.begin(), ancestors.end(), key) != ancestors.end()) continue;
      ancestors.push_back(key);
      total += dir_size_walk(p, ancestors);
      ancestors.pop_back();
    } else {
      total += static_cast<std::uint64_t>(own.st_size);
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
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out = Json::object();
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) out.emplace(*rows[i].first, rows[i].second);
  return out;
}

FacetSummary facets(const std::filesystem::path& root) {
  const auto index = load_index_shared(root);
  Counts categories, tags, types, keywords;
  for (const auto& [id, entry] : *index) {
    std::string category = value_field_str(entry, "category");
    if (!category.empty()) ++categories[std::move(category)];
    count_elements(entry, "tags", tags);
    ++types[value_field_str(entry, "type")];
    count_elements(entry, "keywords", keywords);
  }
  Json out = Json::object();
  out["categories"] = top_counts(categories, 1000);
  out["tags"] = top_counts(tags, 1000);
  out["types"] = top_counts(types, 100);
  out["keywords"] = top_counts(keywords, 150);
  return out;
}

std::uint64_t dir_size(const std::filesystem::path& dir) {
  std::vector<DirKey> ancestors;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) ancestors.push_back(DirKey{st.st_dev, st.st_ino});
  return dir_size_walk(dir, ancestors);
}

StoreStats store_stats(const std::filesystem::path& root) {
  const auto index = load_index_shared(root);
  Json types = Json::object();
  std::uint64_t originals = 0;
  for (const auto& [id, entry] : *index) {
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
  out["items"] = static_cast<std::uint64_t>(index->size());
  out["types"] = std::move(types);
  out["originals_bytes"] = originals;
  out["disk_bytes"] = disk;
  out["disk_human"] = human_size(disk);
  out["trash"] = static_cast<std::uint64_t>(list_trash(root).size());
  out["storage"] = root.string();
  return out;
}

}  // namespace bc
