#pragma once
// A change of one item, all or nothing. Before its first write a change leaves a record in
// the storage folder (an empty file in root/.changes, named for what it does, the item and
// the process), flushed to the disk; after its last write the record goes. A change that
// fails undoes what it did; one cut off by a kill or a power cut still has its record, and
// the next start (repair_changes) brings the item folder and index.json back into
// agreement: the index then lists the item exactly when its folder holds a readable
// meta.json, as that meta.json says, and a new item that never got its meta.json is
// removed with its folder. Items without a record need no look at the start.
//
// Every write into an item folder happens inside a change, so the temporary files that a
// kill leaves can only be in the folders that records name.
//
// An ItemChange is owned by one thread. Changes of an existing item are begun under the
// store lock (store/item_store.hpp) and ended before it is let go; a new item's change may
// be begun before the lock is taken, since no other writer knows its id yet.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "store/item_store.hpp"
#include "text/json.hpp"

namespace bc {

class ItemChange {
 public:
  enum class Kind { create, update, trash, restore };

  // Writes the change's record. Errors: the file system's message for the record.
  static Result<ItemChange> begin(const std::filesystem::path& root, std::string_view id, Kind kind);

  ItemChange(ItemChange&& o) noexcept;
  ItemChange& operator=(ItemChange&&) = delete;
  ItemChange(const ItemChange&) = delete;
  ItemChange& operator=(const ItemChange&) = delete;
  // A change dropped before done() is undone: every file it replaced is put back, and a
  // new item's folder is removed. When that cannot be done, the record stays for the next
  // start to repair.
  ~ItemChange();

  // Replaces `file` (in the item's folder) with `data` durably, keeping the old one until
  // the change ends. Errors name the file.
  Result<void> write(const std::filesystem::path& file, std::string_view data);

  // The change holds: the files kept aside and the record go.
  void done();

  const std::string& id() const { return id_; }

 private:
  ItemChange(std::filesystem::path root, std::string id, Kind kind, std::filesystem::path record)
      : root_(std::move(root)), id_(std::move(id)), kind_(kind), record_(std::move(record)) {}

  std::filesystem::path root_;
  std::string id_;
  Kind kind_;
  std::filesystem::path record_;  // empty once ended
  std::vector<KeptFile> kept_;    // in the order written
};

// Sets meta["updated"] to now (kept in `meta` even on failure), writes meta.json in the
// item folder named by meta["id"] through `change` (creating the folder), then refreshes
// the item's entry in index.json. Errors: "Bad item id", the file system's message for the
// folder or the meta.json write, or the index's (INDEX_WRITE_FAILED ...); the change is
// then not done and undoes itself when dropped. The caller holds the store lock.
Result<void> save_meta(const StoreLock& held, ItemChange& change, const std::filesystem::path& root,
                       Json& meta);

// At start, before any request: finishes what the changes cut off in `root` left (see
// above), and removes the temporary files of writers that are gone from the folders the
// records name, from root itself and from root/.incoming. Costs a listing of root,
// root/.changes and root/.incoming when nothing was cut off. Errors are the file system's
// and leave the records for the next start.
Result<void> repair_changes(const StoreLock& held, const std::filesystem::path& root);

// Removes the temporary files of writers that are gone from `dir` (not its subfolders).
void remove_stale_temporaries(const std::filesystem::path& dir);

// Removes every upload part of this process from root/.incoming (parts are named
// "up-<pid>-<hex>"): at a stop, the uploads still receiving are cut.
void remove_own_upload_parts(const std::filesystem::path& root);

}  // namespace bc
