#pragma once
// Texts one after another in one buffer, each behind its length (seven bits a byte), so
// that many short texts cost about their own size and not a string each. Pure; any thread.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace bc {

class PackedTexts {
 public:
  // Walks the texts in order; the views point into the PackedTexts.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = const std::string_view&;

    const_iterator() = default;
    reference operator*() const { return text_; }
    pointer operator->() const { return &text_; }
    const_iterator& operator++() {
      pos_ = next_;
      load();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.pos_ == b.pos_; }

   private:
    friend class PackedTexts;
    const_iterator(std::string_view packed, std::size_t pos) : packed_(packed), pos_(pos) { load(); }
    void load() {
      if (pos_ >= packed_.size()) return;
      std::size_t p = pos_, n = 0;
      for (unsigned shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(packed_[p++]);
        n |= static_cast<std::size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
      }
      text_ = packed_.substr(p, n);
      next_ = p + n;
    }
    std::string_view packed_;
    std::size_t pos_ = 0;   // where the current text's length starts
    std::size_t next_ = 0;  // where the next one's starts
    std::string_view text_;
  };

  PackedTexts() = default;
  // The texts of any range of things that convert to std::string_view.
  template <class Range>
  explicit PackedTexts(const Range& texts) {
    for (const auto& t : texts) push_back(t);
    bytes_.shrink_to_fit();
  }

  void push_back(std::string_view text) {
    for (std::size_t n = text.size(); ; n >>= 7) {
      if (n < 0x80) {
        bytes_.push_back(static_cast<char>(n));
        break;
      }
      bytes_.push_back(static_cast<char>((n & 0x7F) | 0x80));
    }
    bytes_.append(text);
    ++count_;
  }
  // Room for about `bytes` of packed texts, so that filling does not copy the buffer.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  const_iterator begin() const { return const_iterator(bytes_, 0); }
  const_iterator end() const { return const_iterator(bytes_, bytes_.size()); }
  bool contains(std::string_view text) const {
    for (std::string_view t : *this)
      if (t == text) return true;
    return false;
  }

 private:
  std::string bytes_;
  std::size_t count_ = 0;
};

}  // namespace bc
