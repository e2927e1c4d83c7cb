#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace bc {
namespace {

struct Scan {
  std::size_t matched;  // bytes that can begin a well-formed sequence (0: not a lead byte)
  std::size_t needed;   // bytes the sequence its lead byte announces takes
};

// Reads the sequence at the start of `s` (not empty) as far as it stays well-formed.
Scan scan_sequence(std::string_view s) noexcept {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {1, 1};
  std::size_t needed = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    needed = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    needed = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    needed = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  std::size_t k = 1;
  for (; k < needed && k < s.size(); ++k) {
    const unsigned char d = static_cast<unsigned char>(s[k]);
    if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
  }
  return {k, needed};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  const Scan scan = scan_sequence(s.substr(i));
  return scan.matched == scan.needed ? scan.needed : 0;
}

std::size_t encode_utf8(char32_t c, char* out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

std::size_t valid_utf8_prefix(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII, eight bytes at a time.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      std::uint64_t w;
      while (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ull) == 0))
        i += 8;
      while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

bool is_valid_utf8(std::string_view s) noexcept { return valid_utf8_prefix(s) == s.size(); }

std::size_t maximal_subpart_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const std::size_t matched = scan_sequence(s).matched;
  return matched == 0 ? 1 : matched;
}

}  // namespace bc
