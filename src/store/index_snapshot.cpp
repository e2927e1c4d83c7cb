/*
 * Serves an index snapshot's entries from its open file and builds the orders readers walk. `find`
 * binary-searches the id-sorted rows, `text` reads an entry's bytes at its stored offset and
 * length, and `entry` parses those bytes as JSON. `order_newest` builds the newest-first order,
 * scan rows and type counts from the rows alone, while `carry_from` derives them from a
 * predecessor that differs in one entry. The title order, type order and part are made under
 * `call_once` on first use; each has an atomic flag set afterwards, which `carry_from` reads to
 * decide whether to carry it over.
 */
#include "store/index_snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "store/index_orders.hpp"

namespace bc {

std::optional<IndexFileId> file_id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return IndexFileId{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Partial reads advance the buffer, offset and remaining length together, and EINTR is retried. A
// zero-byte read means the file ends before `off + len`, so the call fails rather than leaving
// zeros in `out`.
bool pread_all(int fd, char* out, std::uint64_t len, std::uint64_t off) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, out, len, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    out += n;
    off += static_cast<std::uint64_t>(n);
    len -= static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<std::size_t> IndexSnapshot::find(std::string_view id) const {
  auto it = std::lower_bound(rows.begin(), rows.end(), id,
                             [](const IndexEntry& e, std::string_view k) { return e.row->id < k; });
  // `lower_bound` gives the first id not below the key, so an absent key still lands somewhere:
  // with ids "a" and "c", "b" lands on "c", and the equality test turns that into nullopt.
  if (it == rows.end() || it->row->id != id) return std::nullopt;
  return static_cast<std::size_t>(it - rows.begin());
}

std::optional<std::string> IndexSnapshot::text(std::size_t pos) const {
  // A null `file` only goes with an empty `rows`, so every position is refused.
  if (!file || pos >= rows.size()) return std::nullopt;
  const IndexEntry& e = rows[pos];
  std::string out(static_cast<std::size_t>(e.len), '\0');
  if (!pread_all(file->fd.get(), out.data(), e.len, e.off)) return std::nullopt;
  return out;
}

Json IndexSnapshot::entry(std::size_t pos) const {
  auto t = text(pos);
  if (!t) return Json::object();
  JsonLimits limits;
  // The byte cap is lifted so that an entry's size alone never makes it unreadable.
  limits.max_bytes = std::numeric_limits<std::size_t>::max();
  auto parsed = parse_json(*t, limits);
  // A text that does not parse ends like one that cannot be read: an empty object.
  return parsed ? std::move(*parsed) : Json::object();
}

namespace {

// The number of `type` in `types`. Entries have a handful of types, so a look along the
// list is the fastest way.
std::optional<std::uint32_t> find_type(const std::vector<std::string>& types, std::string_view type) {
  for (std::size_t t = 0; t < types.size(); ++t)
    if (types[t] == type) return static_cast<std::uint32_t>(t);
  return std::nullopt;
}

// The number of `type` in `types`, added there when new.
std::uint32_t number_type(std::vector<std::string>& types, const std::string& type) {
  if (const auto t = find_type(types, type)) return *t;
  types.push_back(type);
  return static_cast<std::uint32_t>(types.size() - 1);
}

}  // namespace

std::optional<std::uint32_t> IndexSnapshot::type_number(std::string_view type) const { return find_type(types, type); }

void IndexSnapshot::order_newest() {
  newest = sorted_positions(rows.size(), [&](std::uint32_t p) -> const IndexRow& { return row_at(p); }, newer_first);
  types.clear();
  type_rows.clear();
  scan.resize(newest.size());
  for (std::size_t k = 0; k < newest.size(); ++k) {
    const IndexRow* r = rows[newest[k]].row.get();
    scan[k] = ScanRow{r, newest[k], number_type(types, r->type)};
    // `number_type` may have just appended a type, so the counts grow with it; resizing keeps the
    // earlier counts and starts the new one at zero.
    type_rows.resize(types.size());
    ++type_rows[scan[k].type];
  }
}

template <class Less>
const std::vector<std::uint32_t>& IndexSnapshot::order_once(std::once_flag& once, std::atomic<bool>& made,
                                                            std::vector<std::uint32_t>& order, Less less) const {
  std::call_once(once, [&] {
    order = sorted_positions(rows.size(), [&](std::uint32_t p) -> const IndexRow& { return row_at(p); }, less);
    // Stored with release after the sort, so a reader that loads `true` with acquire also sees the
    // whole order.
    made.store(true, std::memory_order_release);
  });
  return order;
}

const std::vector<std::uint32_t>& IndexSnapshot::by_title() const {
  return order_once(title_once_, title_made_, by_title_, title_then_newest);
}

const std::vector<std::uint32_t>& IndexSnapshot::by_type() const {
  return order_once(type_once_, type_made_, by_type_, type_then_newest);
}

const SnapshotPart& IndexSnapshot::part(std::shared_ptr<const SnapshotPart> (*make)(const IndexSnapshot&)) const {
  std::call_once(part_once_, [&] {
    part_ = make(*this);
    part_made_.store(true, std::memory_order_release);
  });
  return *part_;
}

void IndexSnapshot::carry_from(const IndexSnapshot& before, std::optional<std::size_t> gone,
                               std::optional<std::size_t> now) {
  const IndexRow* removed = gone ? before.rows[*gone].row.get() : nullptr;
  const IndexRow* added = now ? rows[*now].row.get() : nullptr;
  const auto row = [&](std::uint32_t p) -> const IndexRow& { return row_at(p); };
  newest = carried_order(before.newest, gone, now, row, newer_first);
  // The type numbers by position here, from the ones `before` had, without a look at the
  // rows that did not change.
  types = before.types;
  type_rows = before.type_rows;
  // Each old scan row's type number moves to the row's new position; the one row with no new
  // position is the removed entry, and only its type's count drops. A count can reach zero while
  // its name stays in `types`.
  std::vector<std::uint32_t> type_at(rows.size());
  for (const ScanRow& s : before.scan) {
    if (const auto p = carried_position(s.pos, gone, now))
      type_at[*p] = s.type;
    else
      --type_rows[s.type];
  }
  if (added) {
    // The added row is numbered like a new one, appending its type if unseen.
    type_at[*now] = number_type(types, added->type);
    type_rows.resize(types.size());
    ++type_rows[type_at[*now]];
  }
  scan.resize(newest.size());
  for (std::size_t k = 0; k < newest.size(); ++k) scan[k] = ScanRow{rows[newest[k]].row.get(), newest[k], type_at[newest[k]]};
  // Only orders `before` had already made are carried; the rest stay lazy. Running the once here
  // sets its flag, so a later `by_title` returns the carried order instead of sorting again.
  if (before.title_made_.load(std::memory_order_acquire))
    std::call_once(title_once_, [&] {
      by_title_ = carried_order(before.by_title_, gone, now, row, title_then_newest);
      title_made_.store(true, std::memory_order_release);
    });
  if (before.type_made_.load(std::memory_order_acquire))
    std::call_once(type_once_, [&] {
      by_type_ = carried_order(before.by_type_, gone, now, row, type_then_newest);
      type_made_.store(true, std::memory_order_release);
    });
  if (before.part_made_.load(std::memory_order_acquire))
    std::call_once(part_once_, [&] {
      // `removed` and `added` are null when there is no `gone` or `now`, respectively.
      part_ = before.part_->carried(removed, added);
      part_made_.store(true, std::memory_order_release);
    });
}

}  // namespace bc
