#include "store/index_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/mapped_pages.hpp"
#include "store/index_scan.hpp"

namespace bc {
namespace {

bool passing_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR || err == EAGAIN;
}

// The buffers the batches read their texts into while their rows are built: slices of
// larger regions whose pages the system may hand out as huge pages, since fresh memory
// costs more than the copy. A batch gives its slice back when built, so a parse touches
// about one slice per thread at work, however large the file.
class TextBuffers {
 public:
  static constexpr std::size_t SLICE = 256u << 10;

  // A slice of SLICE bytes; empty when no memory is left.
  std::span<char> get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      MappedPages region = MappedPages::huge(REGION);
      if (!region.ok()) return {};
      for (std::size_t at = 0; at + SLICE <= region.size(); at += SLICE) free_.push_back(region.data() + at);
      regions_.push_back(std::move(region));
    }
    char* p = free_.back();
    free_.pop_back();
    return {p, SLICE};
  }
  void put(char* slice) {
    std::lock_guard lock(mu_);
    free_.push_back(slice);
  }

 private:
  static constexpr std::size_t REGION = 2u << 20;
  std::mutex mu_;
  std::vector<MappedPages> regions_;  // guarded by mu_
  std::vector<char*> free_;           // guarded by mu_: slices of them no batch holds
};

// A run of entries of the file whose rows are built together, on a helper thread or on
// the reading one, whichever takes it first. The scan only finds where their texts lie;
// the batch reads them again from the file (from the page cache) into a buffer it holds
// while it builds, so that the texts are never copied into fresh memory of their own.
struct RowBatch {
  static constexpr std::size_t SIZE = 64;
  static constexpr std::size_t BYTES = TextBuffers::SLICE;

  std::uint64_t from = 0, to = 0;  // the bytes of the file the texts lie in
  std::vector<std::string> keys;
  std::vector<IndexEntry> entries;  // offsets set when scanned, rows when built
  bool malformed = false;           // some text is not a valid value (and has no row)
  bool read_failed = false;         // the texts could not be read again (no rows)

  // Builds the rows of the texts of `fd`.
  void build(int fd, TextBuffers& buffers) {
    const std::size_t n = to - from;
    MappedPages own;
    std::span<char> text;
    if (n <= BYTES) {
      text = buffers.get();
    } else {
      own = MappedPages(n);
      text = own.span();
    }
    if (text.size() < n) throw std::bad_alloc();
    struct GiveBack {
      TextBuffers& to;
      char* slice;
      ~GiveBack() {
        if (slice) to.put(slice);
      }
    } give_back{buffers, own.ok() ? nullptr : text.data()};
    if (!pread_all(fd, text.data(), n, from)) {
      read_failed = true;
      return;
    }
    EntryFields f;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      IndexEntry& e = entries[i];
      const std::string_view t(text.data() + (e.off - from), e.len);
      if (!decode_entry(t, f)) {
        malformed = true;
        continue;
      }
      e.row = std::make_shared<const IndexRow>(std::move(keys[i]), f);
      e.written_form = in_written_form(t);
    }
    keys = {};
  }
};

// Builds the rows of the entries the scan finds: batches go to the store's helpers while
// the scan goes on, and whatever no helper has begun when the scan ends is built here.
class RowBuilder {
 public:
  RowBuilder(int fd, const PostTask& post) : fd_(fd), shares_(post, MAX_WAITING) {}

  void add(const ScannedMember& m) {
    if (current_ && m.value_off + m.value_len - current_->from > RowBatch::BYTES) hand_over();
    if (!current_) {
      current_ = std::make_unique<RowBatch>();
      current_->from = m.value_off;
      current_->keys.reserve(RowBatch::SIZE);
      current_->entries.reserve(RowBatch::SIZE);
    }
    current_->to = m.value_off + m.value_len;
    current_->keys.push_back(m.key);
    current_->entries.push_back(
        IndexEntry{nullptr, m.value_off, m.value_len, m.lead, m.standard_lead, false});
    if (current_->entries.size() == RowBatch::SIZE) hand_over();
  }

  // Every row, in file order. `malformed` tells whether some entry's text is not a value,
  // `read_failed` whether some could not be read again; then there are none.
  std::vector<IndexEntry> finish(bool& malformed, bool& read_failed) {
    if (current_) hand_over();
    shares_.finish();
    std::size_t n = 0;
    malformed = read_failed = false;
    for (const auto& b : batches_) {
      n += b->entries.size();
      malformed = malformed || b->malformed;
      read_failed = read_failed || b->read_failed;
    }
    if (malformed || read_failed) return {};
    std::vector<IndexEntry> out;
    out.reserve(n);
    for (auto& b : batches_)
      for (IndexEntry& e : b->entries) out.push_back(std::move(e));
    return out;
  }

 private:
  // At most this many batches wait for a helper; past it the reading thread builds.
  static constexpr std::size_t MAX_WAITING = 32;

  void hand_over() {
    RowBatch* b = current_.get();
    batches_.push_back(std::move(current_));
    shares_.add([b, fd = fd_, buffers = buffers_] { b->build(fd, *buffers); });
  }

  const int fd_;  // kept open by the caller until finish() returns
  // Declared before the shares, which finish every piece before these go.
  std::shared_ptr<TextBuffers> buffers_ = std::make_shared<TextBuffers>();
  std::vector<std::unique_ptr<RowBatch>> batches_;
  std::unique_ptr<RowBatch> current_;
  WorkShares shares_;
};

// The snapshot of the file `fd`; null when it is not one JSON object (`read_failed` then
// says whether reading it failed).
std::shared_ptr<IndexSnapshot> parse_file(UniqueFd fd, const IndexFileId& id, const PostTask& post,
                                          bool& read_failed) {
  auto snap = std::make_shared<IndexSnapshot>();
  RowBuilder builder(fd.get(), post);
  const ScanResult r = scan_index_members(fd.get(), [&](const ScannedMember& m) { builder.add(m); });
  bool malformed = false, read_again_failed = false;
  std::vector<IndexEntry> rows = builder.finish(malformed, read_again_failed);
  read_failed = r == ScanResult::read_error || (r == ScanResult::ok && read_again_failed);
  if (r != ScanResult::ok || malformed || read_again_failed) return nullptr;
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
  snap->order_newest();
  if (!snap->rows.empty()) {
    auto file = std::make_shared<IndexFile>();
    file->fd = std::move(fd);
    file->id = id;
    snap->file = std::move(file);
  }
  return snap;
}

}  // namespace

std::filesystem::path index_path(const std::filesystem::path& root) { return root / "index.json"; }

// Reads index.json through one descriptor, so the identity and the text belong to the
// same file even while a writer renames a new one into place.
IndexRead read_index(ItemStore& store, const std::filesystem::path& root) {
  const std::string key = index_cache_key(root);
  IndexRead out;
  out.snap.index = store.empty_index();
  auto opened = open_regular_errno(index_path(root));
  if (!opened) {
    const int err = opened.error();
    out.state = err == ENOENT        ? IndexState::missing
                : passing_error(err) ? IndexState::busy
                                     : IndexState::unusable;
    return out;
  }
  const std::optional<IndexFileId> id = file_id_of(opened->get());
  if (!id) {
    out.state = IndexState::busy;
    return out;
  }
  if (auto hit = store.cached(key, *id)) {
    out.state = hit->parsed ? IndexState::ok : IndexState::unusable;
    out.snap = std::move(*hit);
    return out;
  }
  store.forget(key);
  out.snap.id = *id;
  bool read_failed = false;
  std::shared_ptr<IndexSnapshot> parsed;
  try {
    parsed = parse_file(std::move(*opened), *id, store.helpers(), read_failed);
  } catch (const std::bad_alloc&) {
    out.state = IndexState::busy;
    return out;
  }
  if (parsed) {
    out.state = IndexState::ok;
    out.snap.parsed = true;
    out.snap.index = std::move(parsed);
  } else {
    out.state = read_failed ? IndexState::busy : IndexState::unusable;
  }
  if (!read_failed) store.keep(key, out.snap);  // a read error is worth another try
  return out;
}

bool index_ready(ItemStore& store, const std::filesystem::path& root) {
  auto opened = open_regular_errno(index_path(root));
  if (!opened) return opened.error() == ENOENT;
  const std::optional<IndexFileId> id = file_id_of(opened->get());
  return id && store.cached(index_cache_key(root), *id).has_value();
}

std::shared_ptr<const IndexSnapshot> load_index_shared(ItemStore& store, const std::filesystem::path& root) {
  return read_index(store, root).snap.index;
}

}  // namespace bc
