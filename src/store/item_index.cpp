#include "store/item_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "platform/fs.hpp"
#include "platform/write_all.hpp"
#include "store/facets.hpp"
#include "store/items.hpp"
#include "text/json.hpp"
#include "store/search.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

constexpr std::size_t SUMMARY_CHARS = 1200;

constexpr const char* ENTRY_KEYS[] = {
    "id",      "type",       "title",      "source",   "source_host", "created",  "updated", "status",
    "summary", "key_points", "keywords",   "entities", "dates",       "category", "notes",   "tags",
    "files",   "size",       "text_chars", "duration", "pages",       "error",
};

// Writers replace the file by a rename, which gives it another inode or other times, so a
// file changed from outside is parsed again; the writers of this process hand over what
// they wrote and need no parse.
IndexFileId file_id(const struct stat& st) {
  return IndexFileId{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::filesystem::path index_path(const std::filesystem::path& root) { return root / "index.json"; }

void append_joined(std::string& out, const std::vector<std::string>& v, std::string_view sep) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
}

// `value` pretty-printed one level deeper, as a member of index.json: every line after the
// first is indented, since JSON strings never hold a raw line break.
void append_member_value(std::string& out, const Json& value) {
  const std::string text = dump_pretty(value);
  std::size_t from = 0;
  for (;;) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      out.append(text, from, std::string::npos);
      break;
    }
    out.append(text, from, nl + 1 - from);
    out += "  ";
    from = nl + 1;
  }
}

std::string key_text(std::string_view id) { return dump_compact(Json(std::string(id))); }

// Reads exactly `len` bytes at `off`; false when the file holds fewer.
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

// ---- orders ----------------------------------------------------------------------------

template <class Less>
std::vector<std::uint32_t> sort_positions(const std::vector<IndexEntry>& rows, Less less) {
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Positions are in id order, so a stable sort leaves equal rows by ascending id.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return less(*rows[a].row, *rows[b].row); });
  return order;
}

bool by_title_less(const IndexRow& a, const IndexRow& b) {
  if (a.title_lc() != b.title_lc()) return a.title_lc() < b.title_lc();
  return a.created > b.created;
}

bool by_type_less(const IndexRow& a, const IndexRow& b) {
  if (a.type != b.type) return a.type < b.type;
  return a.created > b.created;
}

// `before` (positions in the rows of the snapshot before) as positions in `rows`, which
// differ from those in the entry `changed` only: it left from position `gone` (or none),
// and is at position `now` (or none), where it goes by `less` (then by ascending id).
template <class Less>
std::vector<std::uint32_t> carry_order(const std::vector<std::uint32_t>& before,
                                       std::optional<std::size_t> gone, std::optional<std::size_t> now,
                                       const std::vector<IndexEntry>& rows, Less less) {
  std::vector<std::uint32_t> out;
  out.reserve(rows.size());
  const bool inserted = now && !gone, erased = gone && !now;
  for (std::uint32_t p : before) {
    if (gone && p == *gone) continue;
    if (inserted && p >= *now) ++p;
    if (erased && p > *gone) --p;
    out.push_back(p);
  }
  if (now) {
    const IndexRow& r = *rows[*now].row;
    const std::uint32_t at = static_cast<std::uint32_t>(*now);
    auto it = std::lower_bound(out.begin(), out.end(), at, [&](std::uint32_t x, std::uint32_t) {
      const IndexRow& o = *rows[x].row;
      if (less(o, r)) return true;
      if (less(r, o)) return false;
      return x < at;
    });
    out.insert(it, at);
  }
  return out;
}

// ---- reading ---------------------------------------------------------------------------

// `busy`: the file could not be had for a reason that passes (no descriptor or memory to
// spare, a read error); nothing is known about its text then.
enum class Open { ok, missing, unusable, busy };

bool passing_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR || err == EAGAIN;
}

struct Loaded {
  Open state = Open::missing;
  CachedIndex snap;
};

// A run of entries read from the file whose rows are built together, on a helper thread
// or on the reading one, whichever takes it first.
// Bytes in memory of their own, outside the heap: the texts of a batch come and go while
// the rows are built, and kept on the heap they would leave it full of holes.
class MappedBytes {
 public:
  explicit MappedBytes(std::size_t cap) : cap_(cap) {
    void* p = ::mmap(nullptr, cap_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes() { ::munmap(data_, cap_); }
  std::size_t capacity() const { return cap_; }
  void clear() { size_ = 0; }
  std::size_t room() const { return cap_ - size_; }
  std::size_t size() const { return size_; }
  void append(std::string_view s) {
    std::memcpy(data_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  std::string_view view(std::size_t from, std::size_t to) const {
    return std::string_view(data_ + from, to - from);
  }

 private:
  char* data_ = nullptr;
  std::size_t cap_, size_ = 0;
};

struct RowBatch {
  static constexpr std::size_t SIZE = 256;
  static constexpr std::size_t BYTES = 2u << 20;
  explicit RowBatch(std::unique_ptr<MappedBytes> b) : bytes(std::move(b)) {}
  std::unique_ptr<MappedBytes> bytes;  // the entries' texts, one after another
  std::vector<std::string> keys;
  std::vector<std::size_t> ends;    // of each text in `bytes`
  std::vector<IndexEntry> entries;  // offsets set when read, rows when built
  std::atomic<bool> taken{false};
  bool built = false;  // guarded by BuildState::mu

  // Builds the rows; the buffer goes back to `spare`.
  void build(std::vector<std::unique_ptr<MappedBytes>>& spare, std::mutex& mu) {
    EntryFields f;
    std::size_t from = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      decode_entry(bytes->view(from, ends[i]), f);
      entries[i].row = std::make_shared<const IndexRow>(std::move(keys[i]), f);
      entries[i].written_form = in_written_form(bytes->view(from, ends[i]));
      from = ends[i];
    }
    keys = {};
    ends = {};
    bytes->clear();
    if (bytes->capacity() == BYTES) {
      std::lock_guard lock(mu);
      spare.push_back(std::move(bytes));
    }
    bytes.reset();
  }
};

struct BuildState {
  std::mutex mu;
  std::condition_variable done;
  std::exception_ptr error;  // guarded by mu; the first build that threw
  // Buffers of built batches, for the next batches to fill (their pages already in
  // memory); guarded by mu.
  std::vector<std::unique_ptr<MappedBytes>> spare;
};

// Builds the rows of the entries the scan reads: batches go to the store's helpers while
// the scan goes on, and whatever no helper has begun when the scan ends is built here.
// A task that starts late finds its batch taken and touches only what it holds.
class RowBuilder {
 public:
  explicit RowBuilder(const PostTask& post) : post_(post) {}

  void add(const ScannedMember& m) {
    if (current_ && current_->bytes->room() < m.text.size()) hand_over();
    if (!current_) {
      std::unique_ptr<MappedBytes> buffer;
      if (m.text.size() <= RowBatch::BYTES) {
        std::lock_guard lock(state_->mu);
        if (!state_->spare.empty()) {
          buffer = std::move(state_->spare.back());
          state_->spare.pop_back();
        }
      }
      if (!buffer) buffer = std::make_unique<MappedBytes>(std::max(RowBatch::BYTES, m.text.size()));
      current_ = std::make_shared<RowBatch>(std::move(buffer));
      current_->keys.reserve(RowBatch::SIZE);
      current_->ends.reserve(RowBatch::SIZE);
      current_->entries.reserve(RowBatch::SIZE);
    }
    current_->keys.push_back(m.key);
    current_->bytes->append(m.text);
    current_->ends.push_back(current_->bytes->size());
    current_->entries.push_back(IndexEntry{nullptr, m.value_off, m.value_len, m.lead, m.standard_lead, false});
    if (current_->entries.size() == RowBatch::SIZE) hand_over();
  }

  // Every row, in file order.
  std::vector<IndexEntry> finish() {
    if (current_) hand_over();
    for (auto& b : batches_) take(*b);
    {
      std::unique_lock lock(state_->mu);
      state_->done.wait(lock, [&] {
        return std::all_of(batches_.begin(), batches_.end(), [](const auto& b) { return b->built; });
      });
      state_->spare.clear();
      if (state_->error) std::rethrow_exception(state_->error);
    }
    std::vector<IndexEntry> out;
    std::size_t n = 0;
    for (const auto& b : batches_) n += b->entries.size();
    out.reserve(n);
    for (auto& b : batches_)
      for (IndexEntry& e : b->entries) out.push_back(std::move(e));
    return out;
  }

 private:
  // At most this many batches wait for a helper; past it the reading thread builds.
  static constexpr std::size_t MAX_WAITING = 32;

  static void run(BuildState& state, RowBatch& b) {
    std::exception_ptr error;
    try {
      b.build(state.spare, state.mu);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state.mu);
    if (error && !state.error) state.error = error;
    b.built = true;
    state.done.notify_all();
  }

  void take(RowBatch& b) {
    if (!b.taken.exchange(true)) run(*state_, b);
  }

  void hand_over() {
    std::shared_ptr<RowBatch> b = std::move(current_);
    batches_.push_back(b);
    bool posted = false;
    if (post_) {
      try {
        post_([state = state_, b] {
          if (!b->taken.exchange(true)) run(*state, *b);
        });
        posted = true;
      } catch (const std::exception&) {
        // not handed over: built here
      }
    }
    if (!posted) {
      take(*b);
      return;
    }
    // The oldest batches no helper has begun are built here while too many wait.
    while (waiting_from_ < batches_.size() && batches_.size() - waiting_from_ > MAX_WAITING)
      take(*batches_[waiting_from_++]);
    while (waiting_from_ < batches_.size() && batches_[waiting_from_]->taken) ++waiting_from_;
  }

  const PostTask& post_;
  std::shared_ptr<BuildState> state_ = std::make_shared<BuildState>();
  std::vector<std::shared_ptr<RowBatch>> batches_;
  std::shared_ptr<RowBatch> current_;
  std::size_t waiting_from_ = 0;  // batches before it are all taken
};

// The snapshot of the file `fd`; null when it is not one JSON object (`read_failed` then
// says whether reading it failed).
std::shared_ptr<IndexSnapshot> parse_file(UniqueFd fd, const IndexFileId& id, const PostTask& post,
                                          bool& read_failed) {
  auto snap = std::make_shared<IndexSnapshot>();
  RowBuilder builder(post);
  const ScanResult r = scan_index(fd.get(), [&](const ScannedMember& m) { builder.add(m); });
  read_failed = r == ScanResult::read_error;
  // Whatever was handed over is finished (or found taken) before the batches go.
  std::vector<IndexEntry> rows = builder.finish();
  if (r != ScanResult::ok) return nullptr;
  // Into id order; of a key given twice the later one stays.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.row->id < b.row->id; });
  std::size_t w = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && rows[i + 1].row->id == rows[i].row->id) continue;
    if (w != i) rows[w] = std::move(rows[i]);
    ++w;
  }
  rows.resize(w);
  rows.shrink_to_fit();
  snap->rows = std::move(rows);
  snap->newest = sort_positions(snap->rows, newer_first);
  if (!snap->rows.empty()) {
    auto file = std::make_shared<IndexFile>();
    file->fd = std::move(fd);
    file->id = id;
    snap->file = std::move(file);
  }
  return snap;
}

// Reads index.json through one descriptor, so the identity and the text belong to the
// same file even while a writer renames a new one into place.
Loaded load_snapshot(ItemStore& store, const std::filesystem::path& root) {
  const std::filesystem::path p = index_path(root);
  const std::string key = index_cache_key(root);
  Loaded out;
  out.snap.index = store.empty_index();
  auto opened = open_regular_errno(p);
  if (!opened) {
    const int err = opened.error();
    out.state = err == ENOENT ? Open::missing : passing_error(err) ? Open::busy : Open::unusable;
    return out;
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) {
    out.state = Open::busy;
    return out;
  }
  const IndexFileId id = file_id(st);
  if (auto hit = store.cached(key, id)) {
    out.state = hit->parsed ? Open::ok : Open::unusable;
    out.snap = std::move(*hit);
    return out;
  }
  store.forget(key);
  out.snap.id = id;
  bool read_failed = false;
  std::shared_ptr<IndexSnapshot> parsed;
  try {
    parsed = parse_file(std::move(*opened), id, store.helpers(), read_failed);
  } catch (const std::bad_alloc&) {
    out.state = Open::busy;
    return out;
  }
  if (parsed) {
    out.state = Open::ok;
    out.snap.parsed = true;
    out.snap.index = std::move(parsed);
  } else {
    out.state = read_failed ? Open::busy : Open::unusable;
  }
  if (!read_failed) store.keep(key, out.snap);  // a read error is worth another try
  return out;
}

// ---- writing ---------------------------------------------------------------------------

// One entry as a writer has it: its row, and its text either in a file (the snapshot the
// writer started from) or made now.
struct Pending {
  std::shared_ptr<const IndexRow> row;
  const IndexFile* src = nullptr;  // null: `text`
  std::uint64_t off = 0, len = 0, lead = 0;
  bool standard_lead = false;
  bool written_form = false;  // the text in `src` is the writer's own
  std::string text;
};

Pending pending_of(const IndexSnapshot& s, const IndexEntry& e) {
  return Pending{e.row, s.file.get(), e.off, e.len, e.lead, e.standard_lead, e.written_form, {}};
}

// Puts into `p.text` the entry's text from `p.src` as the writer renders it, where another
// program wrote it in some other form. `file` names index.json in the error.
Result<void> render_anew(Pending& p, const std::string& file) {
  std::string text(static_cast<std::size_t>(p.len), '\0');
  errno = 0;
  if (!pread_all(p.src->fd.get(), text.data(), p.len, p.off))
    return fail(file + ": " + std::strerror(errno ? errno : EIO));
  JsonLimits limits;
  limits.max_bytes = std::numeric_limits<std::size_t>::max();
  const auto value = parse_json(text, limits);
  if (!value) return fail(file + ": changed while it was rewritten");
  p.text.clear();
  append_member_value(p.text, *value);
  p.src = nullptr;
  return {};
}

Pending pending_new(std::string_view id, const Json& entry) {
  EntryFields f;
  fields_from_json(entry, f);
  Pending p;
  p.row = std::make_shared<const IndexRow>(std::string(id), f);
  append_member_value(p.text, entry);
  return p;
}

// Moves an unusable index.json out of the way under a name not yet taken.
void keep_aside(const std::filesystem::path& root) {
  const std::filesystem::path p = index_path(root);
  const std::string base = p.string() + ".broken-" + local_time_text(std::time(nullptr), "%Y%m%d-%H%M%S");
  std::string target = base;
  struct stat st {};
  for (int n = 1; ::lstat(target.c_str(), &st) == 0 && n < 1000; ++n) target = base + "-" + std::to_string(n);
  std::rename(p.c_str(), target.c_str());
}

// The index as the item folders' meta.json files give it, in id order; nullopt when the
// items folder is there but cannot be listed.
std::optional<std::vector<Pending>> rebuild_from_items(const std::filesystem::path& root) {
  std::vector<Pending> rows;
  const std::filesystem::path items = root / "items";
  DIR* d = ::opendir(items.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return rows;
    return std::nullopt;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!is_item_id(name)) continue;
    if (auto meta = load_meta(root, name)) rows.push_back(pending_new(name, make_index_entry(*meta)));
  }
  ::closedir(d);
  std::sort(rows.begin(), rows.end(),
            [](const Pending& a, const Pending& b) { return a.row->id < b.row->id; });
  return rows;
}

// What a writer starts from: the snapshot of index.json (`before`, null when there is none
// to build on) or the rows rebuilt from the item folders; nullopt when neither can be had
// now, and the writer then leaves index.json alone (its change is dropped: saving would
// lose every other entry).
struct Start {
  std::shared_ptr<const IndexSnapshot> before;
  std::vector<Pending> rebuilt;
};

Result<void> index_unreadable(const std::filesystem::path& root) {
  return fail(std::string(INDEX_WRITE_FAILED) + index_path(root).string() + ": it cannot be read now");
}

std::optional<Start> load_for_update(const StoreLock& held, const std::filesystem::path& root) {
  Loaded l = load_snapshot(held.store(), root);
  switch (l.state) {
    case Open::ok:
      return Start{l.snap.index, {}};
    case Open::missing:
      return Start{held.store().empty_index(), {}};
    case Open::busy:
      return std::nullopt;
    case Open::unusable:
      break;
  }
  auto rows = rebuild_from_items(root);
  if (!rows) return std::nullopt;
  keep_aside(root);
  return Start{nullptr, std::move(*rows)};
}

// Writes to a descriptor through a buffer; the text of entries that come from a file is
// copied file to file in as few ranges as the order allows.
class IndexWriter {
 public:
  explicit IndexWriter(int fd) : fd_(fd) { buf_.reserve(BUFFER); }

  std::uint64_t pos() const { return written_ + buf_.size(); }

  bool put(std::string_view s) {
    if (buf_.size() + s.size() > BUFFER && !flush()) return false;
    if (s.size() >= BUFFER) return write_all(s);
    buf_.append(s);
    return true;
  }

  // `len` bytes of `src` at `off`.
  bool copy(int src, std::uint64_t off, std::uint64_t len) {
    if (!flush()) return false;
    while (len > 0 && kernel_copy_) {
      loff_t from = static_cast<loff_t>(off);
      const ssize_t n = ::copy_file_range(src, &from, fd_, nullptr, len, 0);
      if (n > 0) {
        off += static_cast<std::uint64_t>(n);
        len -= static_cast<std::uint64_t>(n);
        written_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return false;  // the source is shorter than it was
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ETXTBSY)
        return false;
      kernel_copy_ = false;  // not between these files: through the buffer instead
    }
    std::string chunk;
    while (len > 0) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, BUFFER)));
      if (!pread_all(src, chunk.data(), chunk.size(), off) || !write_all(chunk)) return false;
      off += chunk.size();
      len -= chunk.size();
    }
    return true;
  }

  bool flush() {
    if (buf_.empty()) return true;
    const bool ok = write_all(buf_);
    buf_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t BUFFER = 1 << 20;

  bool write_all(std::string_view s) {
    if (auto w = bc::write_all(fd_, s); !w) {
      errno = w.error();
      return false;
    }
    written_ += s.size();
    return true;
  }

  int fd_;
  std::string buf_;
  std::uint64_t written_ = 0;
  bool kernel_copy_ = true;
};

bool same_file(const IndexFile& f) {
  struct stat st {};
  return ::fstat(f.fd.get(), &st) == 0 && file_id(st) == f.id;
}

// Writes `rows` (in id order) as index.json, newest first, and hands the new snapshot to
// the store. `before` is the snapshot the writer started from when the rows differ from
// its rows in the one entry `changed_id` only, so that what it had worked out carries over.
Result<void> save_rows(const StoreLock& held, const std::filesystem::path& root, std::vector<Pending>&& rows,
                       const IndexSnapshot* before, std::string_view changed_id) {
  auto snap = std::make_shared<IndexSnapshot>();
  snap->rows.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) snap->rows[i].row = rows[i].row;

  if (before) {
    snap->carry_from(*before, before->find(changed_id), snap->find(changed_id));
  } else {
    snap->newest = sort_positions(snap->rows, newer_first);
  }

  std::vector<const IndexFile*> sources;
  const auto fill = [&](int fd) -> Result<void> {
    IndexWriter w(fd);
    const auto failed = [&] {
      return fail(index_path(root).string() + ": " + std::strerror(errno ? errno : EIO));
    };
    if (rows.empty()) return w.put("{}") && w.flush() ? Result<void>{} : failed();
    if (!w.put("{\n")) return failed();
    // A run of entries that follow one another in the same source file, each after the
    // separator the writer puts there, goes as one copy.
    const IndexFile* run_src = nullptr;
    std::uint64_t run_begin = 0, run_end = 0, run_out = 0;
    const auto end_run = [&] {
      if (!run_src) return true;
      const bool ok = w.copy(run_src->fd.get(), run_begin, run_end - run_begin);
      run_src = nullptr;
      return ok;
    };
    for (std::size_t i = 0; i < snap->newest.size(); ++i) {
      const std::uint32_t at = snap->newest[i];
      Pending& p = rows[at];
      IndexEntry& e = snap->rows[at];
      // Copied as bytes only where the old text is in the writer's form.
      if (p.src && !p.written_form) {
        if (std::find(sources.begin(), sources.end(), p.src) == sources.end()) sources.push_back(p.src);
        if (auto r = render_anew(p, index_path(root).string()); !r) return r;
      }
      if (i > 0 && run_src && p.src == run_src && p.standard_lead && p.lead == run_end) {
        e.lead = run_out + (run_end - run_begin);
        e.off = run_out + (p.off - run_begin);
        run_end = p.off + p.len;
      } else {
        if (!end_run()) return failed();
        e.lead = w.pos();
        if (!w.put(i == 0 ? "  " : ",\n  ") || !w.put(key_text(p.row->id)) || !w.put(": ")) return failed();
        e.off = w.pos();
        if (p.src) {
          if (std::find(sources.begin(), sources.end(), p.src) == sources.end()) sources.push_back(p.src);
          run_src = p.src;
          run_begin = p.off;
          run_end = p.off + p.len;
          run_out = e.off;
        } else if (!w.put(p.text)) {
          return failed();
        }
      }
      e.len = p.src ? p.len : p.text.size();
      e.standard_lead = i > 0;
      e.written_form = true;
    }
    if (!end_run() || !w.put("\n}") || !w.flush()) return failed();
    // A file changed in place while it was copied would have given a mix of two texts.
    for (const IndexFile* f : sources)
      if (!same_file(*f)) return fail(index_path(root).string() + ": changed while it was rewritten");
    return {};
  };
  errno = 0;
  auto written = write_file_with(index_path(root), fill);
  if (!written) return fail(std::string(INDEX_WRITE_FAILED) + written.error().message);
  struct stat st {};
  // The new file is in place: without its identity the kept snapshot must go, and the
  // next reader parses the file.
  if (::fstat(written->get(), &st) != 0) {
    held.store().forget(index_cache_key(root));
    return {};
  }
  if (!snap->rows.empty()) {
    auto file = std::make_shared<IndexFile>();
    file->fd = std::move(*written);
    file->id = file_id(st);
    snap->file = std::move(file);
  }
  const IndexFileId id = file_id(st);
  held.store().keep(index_cache_key(root), CachedIndex{id, true, std::move(snap)});
  return {};
}

// The rows of `s` as a writer's, in id order.
std::vector<Pending> pending_rows(const IndexSnapshot& s) {
  std::vector<Pending> out;
  out.reserve(s.rows.size() + 1);
  for (const IndexEntry& e : s.rows) out.push_back(pending_of(s, e));
  return out;
}

struct RenderRow {
  const std::string* id;
  const std::string* created;
  const Json* entry;
};

std::string render_rows(std::vector<RenderRow>& rows) {
  if (rows.empty()) return "{}";
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RenderRow& a, const RenderRow& b) { return *a.created > *b.created; });
  std::string out = "{\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += "  ";
    out += key_text(*rows[i].id);
    out += ": ";
    append_member_value(out, *rows[i].entry);
    out += i + 1 < rows.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

}  // namespace

Json make_index_entry(const Json& meta) {
  Json entry = Json::object();
  if (!meta.is_object()) return entry;
  for (const char* k : ENTRY_KEYS) {
    auto it = meta.find(k);
    if (it != meta.end()) entry[k] = *it;
  }
  auto s = entry.find("summary");
  if (s != entry.end() && s->is_string()) {
    const std::string& text = s->get_ref<const std::string&>();
    std::string_view cut = cut_chars(text, SUMMARY_CHARS);
    if (cut.size() != text.size()) *s = std::string(cut);
  }
  return entry;
}

IndexRow::IndexRow(std::string key, const EntryFields& f)
    : id(std::move(key)),
      entry_id(f.id),
      type(f.type),
      created(f.created),
      category(f.category),
      has_tags(!f.tags.empty()),
      tags(f.tags),
      keywords(f.keywords),
      size(f.size) {
  category_lc = search_lower(category);
  std::vector<std::string> lowered;
  lowered.reserve(f.tags.size());
  for (const std::string& t : f.tags) lowered.push_back(search_lower(t));
  tags_lc = PackedTexts(lowered);
  std::string raw;
  const auto field = [&](std::size_t n) {
    append_search_lower(raw, search);
    field_end[n] = static_cast<std::uint32_t>(search.size());
    raw.clear();
  };
  raw = f.title;
  field(0);
  append_joined(raw, f.keywords, " | ");
  field(1);
  append_joined(raw, f.entities, " | ");
  field(2);
  raw = f.summary;
  raw += ' ';
  append_joined(raw, f.key_points, " ");
  field(3);
  raw = f.notes;
  raw += ' ';
  append_joined(raw, f.tags, " ");
  raw += ' ';
  raw += f.source;
  raw += ' ';
  raw += f.category;
  raw += ' ';
  append_joined(raw, f.dates, " ");
  field(4);
  search.shrink_to_fit();
  for (std::size_t n = 0; n < FIELDS; ++n) {
    const std::string_view text = this->field(n);
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      const std::uint16_t h = pair_bit(text[i], text[i + 1], n);
      pairs[h >> 6] |= std::uint64_t{1} << (h & 63);
    }
  }
}

PackedTexts::PackedTexts(const std::vector<std::string>& texts) {
  std::size_t size = 0;
  for (const std::string& t : texts) size += 4 + t.size();
  bytes_.reserve(size);
  for (const std::string& t : texts) {
    const auto n = static_cast<std::uint32_t>(t.size());
    bytes_.append(reinterpret_cast<const char*>(&n), 4);
    bytes_ += t;
  }
}

bool PackedTexts::contains(std::string_view text) const {
  bool found = false;
  each([&](std::string_view t) { found = found || t == text; });
  return found;
}

std::string_view IndexRow::day() const { return cut_chars(created, 10); }

bool newer_first(const IndexRow& a, const IndexRow& b) { return a.created > b.created; }

std::optional<std::size_t> IndexSnapshot::find(std::string_view id) const {
  auto it = std::lower_bound(rows.begin(), rows.end(), id,
                             [](const IndexEntry& e, std::string_view k) { return e.row->id < k; });
  if (it == rows.end() || it->row->id != id) return std::nullopt;
  return static_cast<std::size_t>(it - rows.begin());
}

std::optional<std::string> IndexSnapshot::text(std::size_t pos) const {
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
  limits.max_bytes = std::numeric_limits<std::size_t>::max();
  auto parsed = parse_json(*t, limits);
  return parsed ? std::move(*parsed) : Json::object();
}

const std::vector<std::uint32_t>& IndexSnapshot::by_title() const {
  std::call_once(title_once_, [&] {
    by_title_ = sort_positions(rows, by_title_less);
    title_made_.store(true, std::memory_order_release);
  });
  return by_title_;
}

const std::vector<std::uint32_t>& IndexSnapshot::by_type() const {
  std::call_once(type_once_, [&] {
    by_type_ = sort_positions(rows, by_type_less);
    type_made_.store(true, std::memory_order_release);
  });
  return by_type_;
}

const FacetCounts& IndexSnapshot::facet_counts() const {
  std::call_once(facets_once_, [&] {
    facets_ = count_facets(*this);
    facets_made_.store(true, std::memory_order_release);
  });
  return *facets_;
}

void IndexSnapshot::carry_from(const IndexSnapshot& before, std::optional<std::size_t> gone,
                               std::optional<std::size_t> now) {
  const IndexRow* removed = gone ? before.rows[*gone].row.get() : nullptr;
  const IndexRow* added = now ? rows[*now].row.get() : nullptr;
  newest = carry_order(before.newest, gone, now, rows, newer_first);
  if (before.title_made_.load(std::memory_order_acquire))
    std::call_once(title_once_, [&] {
      by_title_ = carry_order(before.by_title_, gone, now, rows, by_title_less);
      title_made_.store(true, std::memory_order_release);
    });
  if (before.type_made_.load(std::memory_order_acquire))
    std::call_once(type_once_, [&] {
      by_type_ = carry_order(before.by_type_, gone, now, rows, by_type_less);
      type_made_.store(true, std::memory_order_release);
    });
  if (before.facets_made_.load(std::memory_order_acquire))
    std::call_once(facets_once_, [&] {
      facets_ = carry_facets(*before.facets_, removed, added);
      facets_made_.store(true, std::memory_order_release);
    });
}

std::shared_ptr<const IndexSnapshot> load_index_shared(ItemStore& store, const std::filesystem::path& root) {
  return load_snapshot(store, root).snap.index;
}

ItemIndex load_index(ItemStore& store, const std::filesystem::path& root) {
  const auto snap = load_index_shared(store, root);
  ItemIndex out;
  for (std::size_t i = 0; i < snap->rows.size(); ++i)
    out.emplace_hint(out.end(), snap->rows[i].row->id, snap->entry(i));
  return out;
}

std::string render_index(const ItemIndex& index) {
  std::vector<std::string> created;
  created.reserve(index.size());
  for (const auto& [id, entry] : index) created.push_back(value_field_str(entry, "created"));
  std::vector<RenderRow> rows;
  rows.reserve(index.size());
  std::size_t i = 0;
  for (const auto& [id, entry] : index) rows.push_back(RenderRow{&id, &created[i++], &entry});
  return render_rows(rows);
}

void save_index(ItemStore& store, const std::filesystem::path& root, const ItemIndex& index) {
  const StoreLock held = store.lock();
  if (!write_file(index_path(root), render_index(index))) return;
  // The parsed copy must go: a later file may get its inode number back with the same size
  // and times, and would then pass for the file that copy was parsed from.
  store.forget(index_cache_key(root));
}

Result<void> index_upsert(const StoreLock& held, const std::filesystem::path& root, std::string_view id,
                          Json entry) {
  Pending added = pending_new(id, entry);
  auto start = load_for_update(held, root);
  if (!start) return index_unreadable(root);
  std::vector<Pending> rows = start->before ? pending_rows(*start->before) : std::move(start->rebuilt);
  auto it = std::lower_bound(rows.begin(), rows.end(), id,
                             [](const Pending& p, std::string_view k) { return p.row->id < k; });
  if (it != rows.end() && it->row->id == id) {
    *it = std::move(added);
  } else {
    rows.insert(it, std::move(added));
  }
  return save_rows(held, root, std::move(rows), start->before.get(), id);
}

Result<void> index_remove(const StoreLock& held, const std::filesystem::path& root, std::string_view id) {
  auto start = load_for_update(held, root);
  if (!start) return index_unreadable(root);
  std::vector<Pending> rows = start->before ? pending_rows(*start->before) : std::move(start->rebuilt);
  auto it = std::lower_bound(rows.begin(), rows.end(), id,
                             [](const Pending& p, std::string_view k) { return p.row->id < k; });
  if (it != rows.end() && it->row->id == id) rows.erase(it);
  return save_rows(held, root, std::move(rows), start->before.get(), id);
}

}  // namespace bc
