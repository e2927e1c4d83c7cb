#pragma once
// The item store: the one owner of the store lock and of the parsed index.json of each
// storage folder in use. What is worked out from a parsed index (search texts, orders,
// facet counts) belongs to its snapshot (store/index_snapshot.hpp), made once per snapshot
// or carried over from the one a writer made it from. The application state owns the one
// ItemStore of the process; tests make their own.
//
// All members may be called from any thread. The functions of index_read.hpp, search.hpp
// and facets.hpp take the store as their first parameter; the writers of index_write.hpp
// reach it through the held lock.

#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/owner_lock.hpp"
#include "store/index_snapshot.hpp"
#include "store/work_shares.hpp"

namespace bc {

class ItemStore;

// A held store lock, and the witness of it for the functions that need it held: the lock
// held by every writer of the storage folder (item records and folders, index.json, trash
// and restore) from its first change to its last, so no writer sees half of another's
// work. Every writer takes the witness, so only a caller that holds the lock can write.
// Held only on blocking threads, never across a wait for a peer.
class StoreLock {
 public:
  ItemStore& store() const { return *store_; }

 private:
  friend class ItemStore;

  StoreLock(ItemStore& store, std::mutex& mu) : store_(&store), lock_(mu) {}
  ItemStore* store_;
  std::unique_lock<std::mutex> lock_;
};

class ItemStore {
 public:
  // `helpers` is where reading a large index.json hands shares of its work (none: all on
  // the reading thread); it must accept tasks for the life of the store.
  explicit ItemStore(PostTask helpers = {});
  ~ItemStore();
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  // Where reading a large index.json hands shares of its work, as given at construction.
  const PostTask& helpers() const { return helpers_; }

  // Blocks until the store lock is had.
  StoreLock lock() { return StoreLock(*this, mu_); }

  // The snapshot that stands for a missing or unusable index.json.
  const std::shared_ptr<const IndexSnapshot>& empty_index() const { return empty_; }

  // The parsed index.json kept for `key` (the normalised path of the file), when it was
  // parsed from the file known by `id`.
  std::optional<CachedIndex> cached(const std::string& key, const IndexFileId& id);
  // Lets the kept index of `key` go, with what was worked out from it (readers still
  // holding it keep it alive), so that it and its successor need not be in memory at once.
  void forget(const std::string& key);
  // Keeps `index` for `key`, in place of the one kept before. At most 16 storage folders
  // are kept; the one used longest ago makes room.
  void keep(const std::string& key, CachedIndex index);

  // Holds this process's owner lock (platform/owner_lock.hpp) in the storage folder `root`
  // for the life of the store, so that other processes leave this one's files there alone.
  // Holding it again is free. Errors: the lock file's.
  Result<void> hold_owner_lock(const std::filesystem::path& root);

  // A change of this process that ended without being finished or undone (its undo, or the
  // removal of what it kept aside, failed): its record is still in `root`/.changes, and
  // the next change must deal with it first (store/item_change.hpp). `undo`: the change
  // answered an error, so it is to be undone where the disk still allows it; `move_back`,
  // when set, is the undo of a folder's move, tried first.
  // A LeftChange with no record stands for temporary files of this process in `root`
  // itself that a failed write of index.json could not remove.
  struct LeftChange {
    std::filesystem::path root;
    std::string record;  // the record's file name; empty: see above
    bool undo = false;
    std::function<Result<void>()> move_back;
  };
  void add_left_change(LeftChange change);
  // The changes left in `root`, in the order they were left.
  std::vector<LeftChange> left_changes(const std::filesystem::path& root);
  // `record` of `root` was dealt with.
  void drop_left_change(const std::filesystem::path& root, const std::string& record);

 private:
  struct Record {
    CachedIndex index;
    std::uint64_t used = 0;  // use_clock_ at the last look-up
  };

  std::mutex mu_;  // the store lock; guards nothing in this object

  const std::shared_ptr<const IndexSnapshot> empty_;
  const PostTask helpers_;

  std::mutex cache_mu_;                    // held only while a record is looked up or replaced
  std::map<std::string, Record> records_;  // guarded by cache_mu_
  std::uint64_t use_clock_ = 0;            // guarded by cache_mu_

  // Held apart from the store lock: a new item's change may end before that is taken.
  std::mutex left_mu_;
  std::vector<LeftChange> left_;               // guarded by left_mu_
  std::map<std::string, OwnerLock> owners_;    // guarded by left_mu_; by index_cache_key
};

// The key the store keeps the index of `root` under.
std::string index_cache_key(const std::filesystem::path& root);

}  // namespace bc
