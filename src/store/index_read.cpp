#include "store/index_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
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

// Buffers of built batches, for the next batches to fill (their pages already in memory).
struct SpareBuffers {
  std::mutex mu;
  std::vector<MappedPages> buffers;  // guarded by mu
};

// A run of entries read from the file whose rows are built together, on a helper thread
// or on the reading one, whichever takes it first. Its texts lie in pages of their own,
// outside the heap: they come and go while the rows are built, and kept on the heap they
// would leave it full of holes.
struct RowBatch {
  static constexpr std::size_t SIZE = 256;
  static constexpr std::size_t BYTES = 2u << 20;

  explicit RowBatch(MappedPages p) : pages(std::move(p)) {}
  MappedPages pages;  // the entries' texts, one after another
  std::size_t used = 0;
  std::vector<std::string> keys;
  std::vector<std::size_t> ends;    // of each text in `pages`
  std::vector<IndexEntry> entries;  // offsets set when read, rows when built

  std::size_t room() const { return pages.size() - used; }
  void append(std::string_view s) {
    std::memcpy(pages.data() + used, s.data(), s.size());
    used += s.size();
  }

  // Builds the rows; the buffer goes back to `spare`.
  void build(SpareBuffers& spare) {
    EntryFields f;
    std::size_t from = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string_view text(pages.data() + from, ends[i] - from);
      decode_entry(text, f);
      entries[i].row = std::make_shared<const IndexRow>(std::move(keys[i]), f);
      entries[i].written_form = in_written_form(text);
      from = ends[i];
    }
    keys = {};
    ends = {};
    if (pages.size() == BYTES) {
      std::lock_guard lock(spare.mu);
      spare.buffers.push_back(std::move(pages));
    }
    pages = MappedPages();
  }
};

// Builds the rows of the entries the scan reads: batches go to the store's helpers while
// the scan goes on, and whatever no helper has begun when the scan ends is built here.
class RowBuilder {
 public:
  explicit RowBuilder(const PostTask& post) : shares_(post, MAX_WAITING) {}

  void add(const ScannedMember& m) {
    if (current_ && current_->room() < m.text.size()) hand_over();
    if (!current_) {
      MappedPages buffer;
      if (m.text.size() <= RowBatch::BYTES) {
        std::lock_guard lock(spare_->mu);
        if (!spare_->buffers.empty()) {
          buffer = std::move(spare_->buffers.back());
          spare_->buffers.pop_back();
        }
      }
      if (!buffer.ok()) buffer = MappedPages(std::max(RowBatch::BYTES, m.text.size()));
      if (!buffer.ok()) throw std::bad_alloc();
      current_ = std::make_unique<RowBatch>(std::move(buffer));
      current_->keys.reserve(RowBatch::SIZE);
      current_->ends.reserve(RowBatch::SIZE);
      current_->entries.reserve(RowBatch::SIZE);
    }
    current_->keys.push_back(m.key);
    current_->append(m.text);
    current_->ends.push_back(current_->used);
    current_->entries.push_back(IndexEntry{nullptr, m.value_off, m.value_len, m.lead, m.standard_lead, false});
    if (current_->entries.size() == RowBatch::SIZE) hand_over();
  }

  // Every row, in file order.
  std::vector<IndexEntry> finish() {
    if (current_) hand_over();
    shares_.finish();
    std::size_t n = 0;
    for (const auto& b : batches_) n += b->entries.size();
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
    shares_.add([b, spare = spare_] { b->build(*spare); });
  }

  // Declared before the shares, which finish every piece before these go.
  std::shared_ptr<SpareBuffers> spare_ = std::make_shared<SpareBuffers>();
  std::vector<std::unique_ptr<RowBatch>> batches_;
  std::unique_ptr<RowBatch> current_;
  WorkShares shares_;
};

// The snapshot of the file `fd`; null when it is not one JSON object (`read_failed` then
// says whether reading it failed).
std::shared_ptr<IndexSnapshot> parse_file(UniqueFd fd, const IndexFileId& id, const PostTask& post,
                                          bool& read_failed) {
  auto snap = std::make_shared<IndexSnapshot>();
  RowBuilder builder(post);
  const ScanResult r = scan_index(fd.get(), [&](const ScannedMember& m) { builder.add(m); });
  read_failed = r == ScanResult::read_error;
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
    out.state = err == ENOENT           ? IndexState::missing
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
