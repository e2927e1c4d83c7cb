#include "store/item_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "store/index_read.hpp"
#include "store/index_write.hpp"

namespace bc {
namespace {

// A snapshot that, when its last reference goes, looks whether the store's cache can be
// used from another thread meanwhile: it cannot while the cache lock is held. `other` is
// that thread's work, waited for by the caller once the lock is surely free.
std::shared_ptr<const IndexSnapshot> watched_snapshot(ItemStore& store, std::future<void>& other,
                                                      bool& cache_free) {
  return std::shared_ptr<const IndexSnapshot>(new IndexSnapshot, [&](const IndexSnapshot* p) {
    other = std::async(std::launch::async, [&store] { (void)store.cached("other", IndexFileId{}); });
    cache_free = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    delete p;
  });
}

// A snapshot that goes out of the cache, replaced or evicted, is dropped after the cache
// lock is released: freeing a large index must not hold up every other reader.
TEST(ItemStore, KeepReleasesTheOldSnapshotOutsideTheCacheLock) {
  const struct {
    const char* name;
    std::size_t others;  // folders kept after the watched one
  } cases[] = {{"replaced", 0}, {"evicted", 16}};
  for (const auto& c : cases) {
    ItemStore store;
    std::future<void> other;
    bool cache_free = false;
    store.keep("watched", CachedIndex{IndexFileId{}, true, watched_snapshot(store, other, cache_free)});
    for (std::size_t i = 0; i < c.others; ++i)
      store.keep("folder " + std::to_string(i), CachedIndex{IndexFileId{}, true, store.empty_index()});
    if (c.others == 0) store.keep("watched", CachedIndex{IndexFileId{}, true, store.empty_index()});
    ASSERT_TRUE(other.valid()) << c.name << ": the snapshot was not let go";
    other.get();
    EXPECT_TRUE(cache_free) << c.name;
    const auto now = store.cached("watched", IndexFileId{});
    if (c.others == 0)
      EXPECT_TRUE(now && now->index == store.empty_index()) << c.name;
    else
      EXPECT_FALSE(now) << c.name;
  }
}

}  // namespace
}  // namespace bc
