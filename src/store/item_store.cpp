#include "store/item_store.hpp"

#include <algorithm>
#include <utility>

#include "store/facets.hpp"
#include "store/item_index.hpp"
#include "store/search.hpp"

namespace bc {
namespace {

constexpr std::size_t MAX_KEPT_FOLDERS = 16;

}  // namespace

std::string index_cache_key(const std::filesystem::path& root) {
  return (root / "index.json").lexically_normal().string();
}

ItemStore::ItemStore() : empty_(std::make_shared<const IndexSnapshot>()) {}
ItemStore::~ItemStore() = default;

std::optional<CachedIndex> ItemStore::cached(const std::string& key, const IndexFileId& id) {
  std::lock_guard lock(cache_mu_);
  auto it = records_.find(key);
  if (it == records_.end() || !(it->second.index.id == id)) return std::nullopt;
  it->second.used = ++use_clock_;
  return it->second.index;
}

void ItemStore::forget(const std::string& key) {
  Record old;  // released after the lock
  std::lock_guard lock(cache_mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return;
  old = std::move(it->second);
  records_.erase(it);
}

void ItemStore::keep(const std::string& key, CachedIndex index, bool written) {
  Record old;  // released after the lock
  std::lock_guard lock(cache_mu_);
  auto it = records_.find(key);
  if (it == records_.end()) {
    if (records_.size() >= MAX_KEPT_FOLDERS) {
      auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      old = std::move(oldest->second);
      records_.erase(oldest);
    }
    it = records_.emplace(key, Record{}).first;
  }
  Record& r = it->second;
  std::shared_ptr<const PreparedIndex> carried = written ? r.latest_prepared : nullptr;
  old.index = std::move(r.index);
  old.derived = std::move(r.derived);
  old.latest_prepared = std::move(r.latest_prepared);
  r.index = std::move(index);
  r.derived = std::make_shared<Derived>();
  r.latest_prepared = std::move(carried);
  r.used = ++use_clock_;
}

std::shared_ptr<ItemStore::Derived> ItemStore::derived_of(const std::filesystem::path& root,
                                                          const std::shared_ptr<const IndexSnapshot>& index,
                                                          std::shared_ptr<const PreparedIndex>* latest) {
  std::lock_guard lock(cache_mu_);
  auto it = records_.find(index_cache_key(root));
  if (it == records_.end() || it->second.index.index != index) return nullptr;
  if (latest) *latest = it->second.latest_prepared;
  return it->second.derived;
}

std::shared_ptr<const PreparedIndex> ItemStore::prepared(const std::filesystem::path& root,
                                                         const std::shared_ptr<const IndexSnapshot>& index) {
  std::shared_ptr<const PreparedIndex> previous;
  std::shared_ptr<Derived> d = derived_of(root, index, &previous);
  if (!d) return prepare_index(*index, nullptr);
  std::call_once(d->prepared_once, [&] {
    d->prepared = prepare_index(*index, std::move(previous));
    std::lock_guard lock(cache_mu_);
    auto it = records_.find(index_cache_key(root));
    if (it != records_.end() && it->second.derived == d) it->second.latest_prepared = d->prepared;
  });
  return d->prepared;
}

Json ItemStore::facets(const std::filesystem::path& root, const std::shared_ptr<const IndexSnapshot>& index) {
  std::shared_ptr<Derived> d = derived_of(root, index, nullptr);
  if (!d) return summarise_facets(*index);
  std::call_once(d->facets_once, [&] { d->facets = summarise_facets(*index); });
  return d->facets;
}

}  // namespace bc
