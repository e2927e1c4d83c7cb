#include "platform/mapped_pages.hpp"

#include <sys/mman.h>

#include <utility>

namespace bc {

MappedPages::MappedPages(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<char*>(p);
  size_ = size;
}

MappedPages::MappedPages(MappedPages&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedPages& MappedPages::operator=(MappedPages&& o) noexcept {
  std::swap(data_, o.data_);
  std::swap(size_, o.size_);
  return *this;
}

MappedPages::~MappedPages() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace bc
