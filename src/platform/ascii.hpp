#pragma once
// ASCII-only character helpers for protocol text (header names, tokens, hex escapes),
// where case and white space are defined on ASCII alone and must not follow any locale.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bc {

// `c` lower-cased if it is 'A'..'Z'; every other byte unchanged.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when every byte of `s` is below 0x80.
constexpr bool is_ascii(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Lower-cases the ASCII letters of `p[0..len)` in place, eight bytes at a time where all
// eight are ASCII: for bytes below 0x80 the two sums cannot carry into the next byte, and
// their high bits mark "at least 'A'" and "above 'Z'". Other bytes stay as they are.
inline void ascii_lower_in_place(char* p, std::size_t len) noexcept {
  constexpr std::uint64_t HIGH = 0x8080808080808080ull;
  std::size_t k = 0;
  for (; k + 8 <= len; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + k, 8);
    if (w & HIGH) {
      for (std::size_t j = k; j < k + 8; ++j) p[j] = ascii_lower(p[j]);
      continue;
    }
    w |= (((w + 0x3F3F3F3F3F3F3F3Full) & ~(w + 0x2525252525252525ull)) & HIGH) >> 2;
    std::memcpy(p + k, &w, 8);
  }
  for (; k < len; ++k) p[k] = ascii_lower(p[k]);
}

// `s` with its ASCII letters lower-cased.
inline std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  ascii_lower_in_place(out.data(), out.size());
  return out;
}

// True when `a` and `b` are equal with ASCII letters compared without case.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` without the optional white space (spaces and tabs) of HTTP at either end.
constexpr std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace bc
