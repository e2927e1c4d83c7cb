#pragma once
// Memory of its own, outside the heap. Not thread-safe; move it between threads.

#include <cstddef>
#include <span>

namespace bc {

// `size` bytes of private anonymous pages, unmapped when dropped: memory that comes and
// goes in large pieces is given back to the system at once instead of leaving the
// allocator's free lists full of holes. A failed mapping leaves it empty (ok() false).
class MappedPages {
 public:
  MappedPages() = default;
  explicit MappedPages(std::size_t size);
  // `size` rounded up to whole huge pages, aligned to one, which the system is asked to
  // back with huge pages where it can (one fault for each instead of one per page).
  static MappedPages huge(std::size_t size);
  MappedPages(MappedPages&& o) noexcept;
  MappedPages& operator=(MappedPages&& o) noexcept;
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;
  ~MappedPages();

  bool ok() const { return data_ != nullptr; }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<char> span() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace bc
