#pragma once
// A change of one item, all or nothing, and its repair from what is on the disk.
//
// Before its first write a change leaves a record in the storage folder (an empty file
// root/.changes/<kind>-<id>-<owner>, <owner> the writing process's token,
// platform/owner_lock.hpp), flushed to the disk. Each file it replaces in the item folder
// is first kept as that file's old copy ("<file>.old-<owner>-<n>"); where a file is new to
// an existing item, its mark ("<file>.new-<owner>-<n>") says so. meta.json is the last
// file of every change that writes one, and its old copy the last to go. After its last
// write the change removes what it kept, meta.json's old copy last, and only then its
// record.
//
// The rule, for every kind of change (a record whose writer is gone, or one of this
// process that could not be undone or finished):
//   update (of the record alone, with a new text, the record and the files a rerun writes):
//     finished when meta.json's old copy is there and meta.json is no longer the same file
//     (the new meta.json is in place, so every file written before it is durable): the
//     old copies and marks go. Otherwise undone: every old copy is put back, newest first,
//     every marked file is removed with its mark. Never a mix of old and new files.
//   create: finished when the folder holds a readable meta.json; otherwise the folder goes.
//   trash, restore: the item folder stays where it is (in items or in the trash).
// Then the item's index entry is made to say what its folder says (the entry of its
// meta.json, or none), the change's temporary files go, and the record goes last. A
// change whose undo fails answers an error and is undone by the next change, whose own
// work comes after; while that cannot be done, changes answer LEFT_CHANGE_FAILED.
//
// Every write into an item folder happens inside a change, so the temporary files that a
// kill leaves can only be in the folders that records name.
//
// An ItemChange is owned by one thread. Changes of an existing item are begun under the
// store lock (store/item_store.hpp, taken through lock_for_change) and ended before it is
// let go; a new item's change may be begun before the lock is taken, since no other
// writer knows its id yet.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "store/item_store.hpp"
#include "text/json.hpp"

namespace bc {

// The message of a change refused because an earlier one could not yet be put right.
inline constexpr std::string_view LEFT_CHANGE_FAILED =
    "An earlier change could not be finished yet, so nothing was changed: ";

class ItemChange {
 public:
  enum class Kind { create, update, trash, restore };

  // Writes the change's record. `store` is told of a change left unfinished and must
  // outlive this. Errors: the file system's message for the record.
  static Result<ItemChange> begin(ItemStore& store, const std::filesystem::path& root, std::string_view id,
                                  Kind kind);

  ItemChange(ItemChange&& o) noexcept;
  ItemChange& operator=(ItemChange&&) = delete;
  ItemChange(const ItemChange&) = delete;
  ItemChange& operator=(const ItemChange&) = delete;
  // A change dropped before done() is undone: every file it replaced is put back, and a
  // new item's folder is removed. When that cannot be done, the record stays and the
  // store is told, for the next change (or the next start) to undo it.
  ~ItemChange();

  // Replaces `file` (in the item's folder) with `data` durably, keeping the old one until
  // the change ends. Errors name the file.
  Result<void> write(const std::filesystem::path& file, std::string_view data);

  // The change holds: what was kept aside goes, then the record. What cannot be removed
  // stays with the record, for the next change to finish.
  void done();

  // The caller's own undo of this change, `move_back` (a folder moved back), failed: the
  // record stays when the change is dropped, and the next change tries `move_back` again
  // before the rule above.
  void undo_failed(std::function<Result<void>()> move_back) {
    undo_failed_ = true;
    move_back_ = std::move(move_back);
  }

  const std::string& id() const { return id_; }

 private:
  ItemChange(ItemStore& store, std::filesystem::path root, std::string id, Kind kind, std::filesystem::path record)
      : store_(&store), root_(std::move(root)), id_(std::move(id)), kind_(kind), record_(std::move(record)) {}

  ItemStore* store_;
  std::filesystem::path root_;
  std::string id_;
  Kind kind_;
  std::filesystem::path record_;  // empty once ended
  std::vector<KeptFile> kept_;    // in the order written
  bool undo_failed_ = false;
  std::function<Result<void>()> move_back_;
};

// Takes the store lock for a change in `root`, after first finishing or undoing every
// change this process left unfinished there (see above), so the change and the reads
// after it see the repaired state. Errors: LEFT_CHANGE_FAILED and the file system's
// message, with the lock let go.
Result<StoreLock> lock_for_change(ItemStore& store, const std::filesystem::path& root);

// Sets meta["updated"] to now (kept in `meta` even on failure), writes meta.json in the
// item folder named by meta["id"] through `change` (creating the folder), then refreshes
// the item's entry in index.json. Errors: "Bad item id", the file system's message for the
// folder or the meta.json write, or the index's (INDEX_WRITE_FAILED ...); the change is
// then not done and undoes itself when dropped. The caller holds the store lock.
Result<void> save_meta(const StoreLock& held, ItemChange& change, const std::filesystem::path& root,
                       Json& meta);

// At start, before any request: holds this process's owner lock in `root` for the life of
// the store, applies the rule above to every record of a writer that is gone, and removes
// the temporary files and old copies of such writers from root itself and their upload
// parts from root/.incoming. Costs
// a listing of root, root/.changes and root/.incoming when nothing was cut off. Errors are
// the file system's and leave the records for the next start.
Result<void> repair_changes(const StoreLock& held, const std::filesystem::path& root);

// Removes from `dir` (not its subfolders) the temporary files and old copies of writers
// that are gone, by their owner locks in `lock_dir`.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::filesystem::path& lock_dir);

// The name of a new upload part in root/.incoming: "up-<owner>-<hex>".
std::string upload_part_name();

// Removes every upload part of this process from root/.incoming: at a stop, the uploads
// still receiving are cut.
void remove_own_upload_parts(const std::filesystem::path& root);

}  // namespace bc
