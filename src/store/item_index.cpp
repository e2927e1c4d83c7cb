#include "store/item_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/fs.hpp"
#include "store/items.hpp"
#include "store/json.hpp"
#include "store/unicode.hpp"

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
using FileId = IndexFileId;

FileId file_id(const struct stat& st) {
  return FileId{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Builds an ItemIndex straight from the text: the top-level members go into the map as
// they are read, which keeps a 10,000-member object from being built (and searched for
// duplicate keys) first. Below the top level it builds values as nlohmann's DOM parser
// does, so entries read exactly as parse_json would give them.
class IndexSax {
 public:
  explicit IndexSax(ItemIndex& out) : out_(out) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (!started_) {
      started_ = true;
      top_open_ = true;
      return true;
    }
    if (too_deep()) return false;
    Json* slot = place();
    if (!slot) return false;
    *slot = Json::object();
    stack_.push_back(slot);
    return true;
  }
  bool start_array(std::size_t) {
    if (!started_) return false;  // the top level must be an object
    if (too_deep()) return false;
    Json* slot = place();
    if (!slot) return false;
    *slot = Json::array();
    stack_.push_back(slot);
    return true;
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(Json::string_t& k) {
    if (stack_.empty()) {
      if (!top_open_) return false;
      slot_ = &out_[k];
      *slot_ = Json();  // a repeated key takes its later value
    } else {
      slot_ = &(*stack_.back())[k];
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // One more level would pass the depth every JSON reader keeps to (the top object is
  // level 1, each element of stack_ one more).
  bool too_deep() const { return stack_.size() + 2 > JsonLimits{}.max_depth; }

  Json* place() {
    if (stack_.empty()) {
      if (!top_open_ || !slot_) return nullptr;
      Json* s = slot_;
      slot_ = nullptr;
      return s;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(nullptr);
      return &parent.back();
    }
    Json* s = slot_;
    slot_ = nullptr;
    return s;
  }
  bool put(Json v) {
    if (!started_) return false;
    Json* slot = place();
    if (!slot) return false;
    *slot = std::move(v);
    return true;
  }
  bool end() {
    if (stack_.empty()) {
      if (!top_open_) return false;
      top_open_ = false;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  ItemIndex& out_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  bool started_ = false;
  bool top_open_ = false;
};

// The bytes of a file read in pieces, so that a large index is parsed without first
// being held whole in memory.
class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd), buf_(1 << 16) {}

  // True when a byte is available at the current position (reads more when needed).
  bool more() {
    if (pos_ < len_) return true;
    if (eof_) return false;
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        eof_ = true;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      if (n == 0) eof_ = true;
      return n > 0;
    }
  }
  char peek() const { return buf_[pos_]; }
  void next() { ++pos_; }
  bool failed() const { return failed_; }

  // Passes over every U+FEFF (EF BB BF) at the start.
  void skip_boms() {
    for (;;) {
      std::size_t matched = 0;
      while (matched < 3 && more() && static_cast<unsigned char>(peek()) == BOM[matched]) {
        next();
        ++matched;
      }
      if (matched == 3) continue;
      // Part of a mark: no JSON text starts so (and what was taken may lie in a buffer
      // already refilled), so the input ends here and reads as malformed.
      if (matched > 0) {
        pos_ = len_;
        eof_ = true;
      }
      return;
    }
  }

 private:
  static constexpr unsigned char BOM[3] = {0xEF, 0xBB, 0xBF};
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false, failed_ = false;
};

// An input iterator over an FdReader, as the JSON parser takes its input.
struct FdIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  FdReader* reader = nullptr;  // null: the end

  char operator*() const { return reader->peek(); }
  FdIterator& operator++() {
    reader->next();
    return *this;
  }
  FdIterator operator++(int) {
    FdIterator old = *this;
    reader->next();
    return old;
  }
  // Only ever compared with the end.
  bool operator==(const FdIterator& other) const { return at_end() == other.at_end(); }
  bool operator!=(const FdIterator& other) const { return !(*this == other); }

 private:
  bool at_end() const { return !reader || !reader->more(); }
};

// The index in the file `fd`; nullopt when it cannot be read or is not one JSON object
// (white space after it is fine). The parser accepts only well-formed UTF-8 in strings and
// nothing but ASCII outside them, so a text it accepts is valid UTF-8 throughout.
std::optional<ItemIndex> parse_index_fd(int fd, bool& read_failed) {
  FdReader reader(fd);
  reader.skip_boms();
  ItemIndex index;
  IndexSax sax(index);
  try {
    const bool ok =
        Json::sax_parse(FdIterator{&reader}, FdIterator{}, &sax, Json::input_format_t::json, true);
    read_failed = reader.failed();
    if (!ok) return std::nullopt;
  } catch (const std::exception&) {
    read_failed = reader.failed();
    return std::nullopt;
  }
  read_failed = reader.failed();
  if (read_failed) return std::nullopt;
  return index;
}

using Rows = std::map<std::string, std::shared_ptr<const IndexRow>>;

std::shared_ptr<const IndexSnapshot> to_snapshot(ItemIndex&& index) {
  auto snap = std::make_shared<IndexSnapshot>();
  for (auto& [id, entry] : index)
    snap->rows.emplace_hint(snap->rows.end(), id, std::make_shared<const IndexRow>(std::move(entry)));
  return snap;
}

std::filesystem::path index_path(const std::filesystem::path& root) { return root / "index.json"; }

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
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.state = Open::busy;
    return out;
  }
  const FileId id = file_id(st);
  if (auto hit = store.cached(key, id)) {
    out.state = hit->parsed ? Open::ok : Open::unusable;
    out.snap = std::move(*hit);
    return out;
  }
  store.forget(key);
  out.snap.id = id;
  bool read_failed = false;
  std::optional<ItemIndex> parsed = parse_index_fd(fd, read_failed);
  opened = UniqueFd();
  if (parsed) {
    out.state = Open::ok;
    out.snap.parsed = true;
    out.snap.index = to_snapshot(std::move(*parsed));
  } else {
    out.state = read_failed ? Open::busy : Open::unusable;
  }
  if (!read_failed) store.keep(key, out.snap, false);  // a read error is worth another try
  return out;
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

// The index as the item folders' meta.json files give it; nullopt when the items folder is
// there but cannot be listed.
std::optional<Rows> rebuild_from_items(const std::filesystem::path& root) {
  Rows rows;
  const std::filesystem::path items = root / "items";
  DIR* d = ::opendir(items.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return rows;
    return std::nullopt;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!is_item_id(name)) continue;
    if (auto meta = load_meta(root, name))
      rows[std::string(name)] = std::make_shared<const IndexRow>(make_index_entry(*meta));
  }
  ::closedir(d);
  return rows;
}

// The rows a writer starts from; nullopt when they cannot be had now, and the writer then
// leaves index.json alone (its change is dropped: saving would lose every other entry).
std::optional<Rows> load_for_update(const StoreLock& held, const std::filesystem::path& root) {
  Loaded l = load_snapshot(held.store(), root);
  switch (l.state) {
    case Open::ok:
      return l.snap.index->rows;
    case Open::missing:
      return Rows{};
    case Open::busy:
      return std::nullopt;
    case Open::unusable:
      break;
  }
  auto rows = rebuild_from_items(root);
  if (rows) keep_aside(root);
  return rows;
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

struct RenderRow {
  const std::string* id;
  const std::string* created;
  const Json* entry;
  const std::string* rendered;  // null: render `entry` now
};

std::string render_rows(std::vector<RenderRow>& rows) {
  if (rows.empty()) return "{}";
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RenderRow& a, const RenderRow& b) { return *a.created > *b.created; });
  std::size_t size = 4;
  for (const RenderRow& r : rows) size += r.id->size() + (r.rendered ? r.rendered->size() : 2048) + 8;
  std::string out;
  out.reserve(size);
  out += "{\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += "  ";
    out += dump_compact(Json(*rows[i].id));
    out += ": ";
    if (rows[i].rendered) {
      out += *rows[i].rendered;
    } else {
      append_member_value(out, *rows[i].entry);
    }
    out += i + 1 < rows.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

// Writes the rows and, when the file is in place, lets readers use them without parsing.
// A row without its rendered text is replaced by one that has it, so each entry is
// rendered once however many writes follow.
void save_and_share(const StoreLock& held, const std::filesystem::path& root, Rows&& rows) {
  std::vector<RenderRow> order;
  order.reserve(rows.size());
  for (auto& [id, row] : rows) {
    if (row->rendered.empty()) {
      std::string text;
      append_member_value(text, row->entry);
      row = std::make_shared<const IndexRow>(row->entry, std::move(text));
    }
    order.push_back(RenderRow{&id, &row->created, &row->entry, &row->rendered});
  }
  const std::filesystem::path p = index_path(root);
  const std::string text = render_rows(order);
  if (!write_file(p, text)) return;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return;
  auto snap = std::make_shared<IndexSnapshot>();
  snap->rows = std::move(rows);
  held.store().keep(index_cache_key(root), CachedIndex{file_id(st), true, std::move(snap)}, true);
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

IndexRow::IndexRow(Json e) : entry(std::move(e)), created(value_field_str(entry, "created")) {}
IndexRow::IndexRow(Json e, std::string text) : IndexRow(std::move(e)) { rendered = std::move(text); }

std::shared_ptr<const IndexSnapshot> load_index_shared(ItemStore& store, const std::filesystem::path& root) {
  return load_snapshot(store, root).snap.index;
}

ItemIndex load_index(ItemStore& store, const std::filesystem::path& root) {
  ItemIndex out;
  for (const auto& [id, row] : load_index_shared(store, root)->rows)
    out.emplace_hint(out.end(), id, row->entry);
  return out;
}

std::string render_index(const ItemIndex& index) {
  std::vector<std::string> created;
  created.reserve(index.size());
  for (const auto& [id, entry] : index) created.push_back(value_field_str(entry, "created"));
  std::vector<RenderRow> rows;
  rows.reserve(index.size());
  std::size_t i = 0;
  for (const auto& [id, entry] : index) rows.push_back(RenderRow{&id, &created[i++], &entry, nullptr});
  return render_rows(rows);
}

void save_index(ItemStore& store, const std::filesystem::path& root, const ItemIndex& index) {
  const StoreLock held = store.lock();
  if (!write_file(index_path(root), render_index(index))) return;
  // The parsed copy must go: a later file may get its inode number back with the same size
  // and times, and would then pass for the file that copy was parsed from.
  store.forget(index_cache_key(root));
}

void index_upsert(const StoreLock& held, const std::filesystem::path& root, std::string_view id, Json entry) {
  std::string text;
  append_member_value(text, entry);
  auto row = std::make_shared<const IndexRow>(std::move(entry), std::move(text));
  auto rows = load_for_update(held, root);
  if (!rows) return;
  (*rows)[std::string(id)] = std::move(row);
  save_and_share(held, root, std::move(*rows));
}

void index_upsert(ItemStore& store, const std::filesystem::path& root, std::string_view id, Json entry) {
  index_upsert(store.lock(), root, id, std::move(entry));
}

void index_remove(const StoreLock& held, const std::filesystem::path& root, std::string_view id) {
  auto rows = load_for_update(held, root);
  if (!rows) return;
  rows->erase(std::string(id));
  save_and_share(held, root, std::move(*rows));
}

void index_remove(ItemStore& store, const std::filesystem::path& root, std::string_view id) {
  index_remove(store.lock(), root, id);
}

}  // namespace bc
