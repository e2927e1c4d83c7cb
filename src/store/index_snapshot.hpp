#pragma once
// A parsed index.json as its readers share it: the rows of its entries, where each entry's
// text lies in the file (kept open), and the orders of the list. Immutable once made;
// any thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "store/index_row.hpp"
#include "text/json.hpp"

namespace bc {

// What a parsed index.json is known by: device, inode, size, modification and change
// times in nanoseconds. Writers replace the file by a rename, which gives it another inode
// or other times, so a file changed from outside is parsed again.
struct IndexFileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const IndexFileId&) const = default;
};

// The identity of the file `fd`; nullopt when it cannot be had.
std::optional<IndexFileId> file_id_of(int fd);

// The file a snapshot's entries are read from: index.json as it was when read or written,
// kept open, so that a rename over it leaves its text as it was for whoever still holds it.
struct IndexFile {
  UniqueFd fd;
  IndexFileId id;
};

// Reads exactly `len` bytes at `off` of `fd`; false when the file holds fewer or a read
// fails (errno set).
bool pread_all(int fd, char* out, std::uint64_t len, std::uint64_t off);

// One entry of a snapshot: its row and where its text lies in the snapshot's file.
struct IndexEntry {
  std::shared_ptr<const IndexRow> row;
  std::uint64_t off = 0, len = 0;  // the value's text
  std::uint64_t lead = 0;          // where the bytes before its key start
  bool standard_lead = false;      // those bytes are ",\n  <key>: "
  bool written_form = false;       // the value's text is the writer's own (in_written_form)
};

// What a search reads first of each entry, in the list's newest-first order: where its row
// is, its position in the snapshot's rows and its type as a number (IndexSnapshot::types).
// The scan runs down this array instead of following each position to its row.
struct ScanRow {
  const IndexRow* row = nullptr;
  std::uint32_t pos = 0;
  std::uint32_t type = 0;
};

// What a reader above the index works out from a whole snapshot (the facet counts): made
// once, on first use, and carried over to a writer's successor instead of made again.
class SnapshotPart {
 public:
  virtual ~SnapshotPart() = default;
  // This part for the successor of its snapshot, which differs from it in one entry:
  // `removed` (its row before) is gone and `added` is there; either may be null.
  virtual std::shared_ptr<const SnapshotPart> carried(const IndexRow* removed, const IndexRow* added) const = 0;
};

// A parsed index.json: its entries ordered by id, and the orders of the list. Shared by
// readers and never changed once handed out. What is worked out from it later (the title
// and type orders, its part) is made once, on first use, or carried over from the snapshot
// a writer made it from.
class IndexSnapshot {
 public:
  std::shared_ptr<const IndexFile> file;  // null: no entries
  std::vector<IndexEntry> rows;           // ascending id
  // Positions in `rows`, newest `created` first, equal ones by ascending id (the order of
  // index.json and of a list without terms).
  std::vector<std::uint32_t> newest;
  // `newest` with each entry's row and type number; set and carried with `newest`.
  std::vector<ScanRow> scan;
  // The types of the entries, each once, by number, and how many entries have each.
  std::vector<std::string> types;
  std::vector<std::uint32_t> type_rows;

  // The number of `type` in `types`; nullopt when no entry has it.
  std::optional<std::uint32_t> type_number(std::string_view type) const;

  // The position of `id` in `rows`.
  std::optional<std::size_t> find(std::string_view id) const;
  // The entry at `pos` as JSON, read from the file; an empty object when its text cannot
  // be read back (the file changed in place behind the program's back).
  Json entry(std::size_t pos) const;
  // The entry's text as the file holds it.
  std::optional<std::string> text(std::size_t pos) const;

  // Sets `newest` and `scan` from `rows`.
  void order_newest();
  // Positions in `rows` by title_then_newest; by type_then_newest (store/index_orders.hpp).
  const std::vector<std::uint32_t>& by_title() const;
  const std::vector<std::uint32_t>& by_type() const;
  // The part made by `make` the first time it is asked for (or carried over); the program
  // has one kind of part, so every caller passes the same `make`.
  const SnapshotPart& part(std::shared_ptr<const SnapshotPart> (*make)(const IndexSnapshot&)) const;

  // What a writer's successor of `before` carries over: the newest-first order with its
  // scan rows and type numbers, and every order and the part `before` had made, changed
  // for the one entry that differs: it was at position `gone` of `before` and is at
  // position `now` here (either may be none).
  // `before` and this snapshot differ in that entry only; `rows` must be set.
  void carry_from(const IndexSnapshot& before, std::optional<std::size_t> gone,
                  std::optional<std::size_t> now);

 private:
  const IndexRow& row_at(std::uint32_t pos) const { return *rows[pos].row; }
  // `order` sorted by `less` once, with `made` set after.
  template <class Less>
  const std::vector<std::uint32_t>& order_once(std::once_flag& once, std::atomic<bool>& made,
                                               std::vector<std::uint32_t>& order, Less less) const;

  mutable std::once_flag title_once_, type_once_, part_once_;
  mutable std::vector<std::uint32_t> by_title_, by_type_;  // written inside their once
  mutable std::shared_ptr<const SnapshotPart> part_;
  mutable std::atomic<bool> title_made_{false}, type_made_{false}, part_made_{false};
};

// One parsed index.json as the item store keeps it.
struct CachedIndex {
  IndexFileId id;
  bool parsed = false;  // false: the file was there but unusable (an empty index stands in)
  std::shared_ptr<const IndexSnapshot> index;
};

}  // namespace bc
