/*
 * Owns private anonymous mappings. The constructor maps exactly the size asked, while huge()
 * over-maps and trims the result to a huge-page-aligned run. Moving hands the mapping over, so
 * that one object unmaps it.
 */
#include "platform/mapped_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace bc {

MappedPages::MappedPages(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<char*>(p);
  size_ = size;
}

MappedPages MappedPages::huge(std::size_t size) {
  constexpr std::size_t HUGE_PAGE = 2u << 20;
  size = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  // Mapped with a huge page to spare, then cut to an aligned run.
  void* p = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  MappedPages out;
  if (p == MAP_FAILED) return out;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (aligned > at) ::munmap(p, aligned - at);
  // Example: a 3 MiB request rounds to 4 MiB and maps 6 MiB. If that starts 1 MiB past a boundary,
  // 1 MiB is cut at the front and 1 MiB after the aligned end; if it is already aligned, the whole
  // spare 2 MiB is cut at the end.
  if (const std::size_t tail = HUGE_PAGE - (aligned - at))
    ::munmap(reinterpret_cast<char*>(aligned + size), tail);
  out.data_ = reinterpret_cast<char*>(aligned);
  out.size_ = size;
#ifdef MADV_HUGEPAGE
  ::madvise(out.data_, size, MADV_HUGEPAGE);  // a hint: without it the pages are small
#endif
  return out;
}

MappedPages::MappedPages(MappedPages&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedPages& MappedPages::operator=(MappedPages&& o) noexcept {
  // The old mapping moves into `o` and is unmapped when `o` is dropped.
  std::swap(data_, o.data_);
  std::swap(size_, o.size_);
  return *this;
}

MappedPages::~MappedPages() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace bc
