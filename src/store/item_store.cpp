/*
 * Keeps, per storage folder, the parsed index snapshot last read or written, keyed by the
 * normalized path of its index.json and looked up only while the file's identity still matches.
 * Also holds one owner lock per folder and a list of changes left to apply, each kept under its
 * own mutex apart from the cache.
 */
#include "store/item_store.hpp"

#include <algorithm>
#include <utility>


namespace bc {
namespace {

// Once this many folders are kept, adding another evicts the one with the lowest use stamp.
constexpr std::size_t MAX_KEPT_FOLDERS = 16;

}  // namespace

std::string index_cache_key(const std::filesystem::path& root) {
  // Normalizing makes "a/./b" and "a/b" share the key "a/b/index.json".
  return (root / "index.json").lexically_normal().string();
}

ItemStore::ItemStore(PostTask helpers)
    : empty_(std::make_shared<const IndexSnapshot>()), helpers_(std::move(helpers)) {}
ItemStore::~ItemStore() = default;

std::optional<CachedIndex> ItemStore::cached(const std::string& key, const IndexFileId& id) {
  std::lock_guard lock(cache_mu_);
  auto it = records_.find(key);
  // A record whose identity differs is not dropped here; it stays until keep replaces it or forget
  // erases it.
  if (it == records_.end() || !(it->second.index.id == id)) return std::nullopt;
  it->second.used = ++use_clock_;
  return it->second.index;
}

void ItemStore::forget(const std::string& key) {
  // Declared before the lock, so it is destroyed after the lock is released.
  Record old;  // released after the lock
  std::lock_guard lock(cache_mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return;
  old = std::move(it->second);
  records_.erase(it);
}

void ItemStore::keep(const std::string& key, CachedIndex index) {
  // Both released after the lock: dropping the last reference to a snapshot frees all
  // that was worked out from it, which must not hold up the other users of the cache.
  Record evicted;
  CachedIndex replaced;
  std::lock_guard lock(cache_mu_);
  auto it = records_.find(key);
  if (it == records_.end()) {
    // Eviction happens only when a new key is added; replacing an existing key never evicts.
    if (records_.size() >= MAX_KEPT_FOLDERS) {
      auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      evicted = std::move(oldest->second);
      records_.erase(oldest);
    }
    it = records_.emplace(key, Record{}).first;
  }
  replaced = std::exchange(it->second.index, std::move(index));
  it->second.used = ++use_clock_;
}

Result<void> ItemStore::hold_owner_lock(const std::filesystem::path& root) {
  const std::string key = index_cache_key(root);
  std::lock_guard lock(left_mu_);
  // A second call for the same folder succeeds without taking the lock again.
  if (owners_.contains(key)) return {};
  auto held = OwnerLock::hold(root);
  if (!held) return std::unexpected(held.error());
  owners_.emplace(key, std::move(*held));
  return {};
}

void ItemStore::add_left_change(LeftChange change) {
  std::lock_guard lock(left_mu_);
  // A change with the same root and record as one already listed is ignored.
  for (const LeftChange& c : left_)
    if (c.root == change.root && c.record == change.record) return;
  left_.push_back(std::move(change));
}

std::vector<ItemStore::LeftChange> ItemStore::left_changes(const std::filesystem::path& root) {
  std::lock_guard lock(left_mu_);
  std::vector<LeftChange> out;
  for (const LeftChange& c : left_)
    if (c.root == root) out.push_back(c);
  return out;
}

void ItemStore::drop_left_change(const std::filesystem::path& root, const std::string& record) {
  std::lock_guard lock(left_mu_);
  std::erase_if(left_, [&](const LeftChange& c) { return c.root == root && c.record == record; });
}

}  // namespace bc
