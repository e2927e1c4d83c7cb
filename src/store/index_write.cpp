#include "store/index_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/write_all.hpp"
#include "store/index_read.hpp"
#include "store/index_scan.hpp"
#include "store/items.hpp"
#include "text/json.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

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
  auto entries = index_entries_of_items(root);
  if (!entries) return std::nullopt;
  std::vector<Pending> rows;
  rows.reserve(entries->size());
  for (const auto& [id, entry] : *entries) rows.push_back(pending_new(id, entry));
  return rows;
}

// What a writer starts from: the snapshot of index.json (`before`, null when there is none
// to build on) or the rows rebuilt from the item folders; nullopt when neither can be had
// now, and the writer then fails and leaves index.json alone (saving would lose every
// other entry).
struct Start {
  std::shared_ptr<const IndexSnapshot> before;
  std::vector<Pending> rebuilt;
};

Result<void> index_unreadable(const std::filesystem::path& root) {
  return fail(std::string(INDEX_WRITE_FAILED) + index_path(root).string() + ": it cannot be read now");
}

std::optional<Start> load_for_update(const StoreLock& held, const std::filesystem::path& root) {
  IndexRead l = read_index(held.store(), root);
  switch (l.state) {
    case IndexState::ok:
      return Start{l.snap.index, {}};
    case IndexState::busy:
      return std::nullopt;
    case IndexState::missing:
    case IndexState::unusable:
      break;
  }
  // A missing index beside item folders (deleted, or lost with its folder's entry) is
  // rebuilt too: taken as empty, its first write would hide every other item.
  auto rows = rebuild_from_items(root);
  if (!rows) return std::nullopt;
  if (l.state == IndexState::unusable) keep_aside(root);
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

bool same_file(const IndexFile& f) { return file_id_of(f.fd.get()) == f.id; }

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
    snap->order_newest();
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
  bool left = false;
  auto written = write_file_with(index_path(root), fill, 0644, &left);
  // What a failed removal left, the next change removes.
  if (left) held.store().add_left_change({root, {}, false, {}});
  if (!written) return fail(std::string(INDEX_WRITE_FAILED) + written.error().message);
  // The new file is in place: without its identity the kept snapshot must go, and the
  // next reader parses the file.
  const std::optional<IndexFileId> id = file_id_of(written->get());
  if (!id) {
    held.store().forget(index_cache_key(root));
    return {};
  }
  if (!snap->rows.empty()) {
    auto file = std::make_shared<IndexFile>();
    file->fd = std::move(*written);
    file->id = *id;
    snap->file = std::move(file);
  }
  held.store().keep(index_cache_key(root), CachedIndex{*id, true, std::move(snap)});
  return {};
}

// The rows of `s` as a writer's, in id order.
std::vector<Pending> pending_rows(const IndexSnapshot& s) {
  std::vector<Pending> out;
  out.reserve(s.rows.size() + 1);
  for (const IndexEntry& e : s.rows) out.push_back(pending_of(s, e));
  return out;
}

}  // namespace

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
