#include "store/search_text.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The end of the run of ASCII bytes that starts at `i`, eight bytes at a time.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  while (i + 8 <= n && (load8(s.data() + i) & HIGH_BITS) == 0) i += 8;
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

void lower_general(std::string_view s, std::string& out) {
  // Outside the Turkic and Lithuanian locales, full lower-casing differs from the simple
  // per-character mapping only for U+0130 (two characters) and U+03A3 (final sigma, which
  // looks at its neighbours). ASCII white space is neither cased nor case-ignorable, so
  // it bounds every such context: a piece of text between white space that holds one of
  // those two goes through the full mapping, everything else is mapped per character.
  const std::size_t n = s.size();
  std::size_t piece_in = 0, piece_out = out.size();  // where the current piece starts
  std::size_t i = 0;
  while (i < n) {
    const std::size_t j = ascii_run_end(s, i);
    if (j > i) {
      const std::size_t o = out.size();
      out.append(s.data() + i, j - i);
      ascii_lower_in_place(out.data() + o, j - i);
      for (std::size_t k = j; k > i; --k)
        if (is_ascii_space(s[k - 1])) {
          piece_in = k;
          piece_out = o + (k - i);
          break;
        }
      i = j;
      if (i >= n) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char c2 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
    if ((c == 0xC4 && c2 == 0xB0) || (c == 0xCE && c2 == 0xA3)) {  // U+0130, U+03A3
      std::size_t end = i;
      while (end < n && !is_ascii_space(s[end])) ++end;
      out.resize(piece_out);
      out += to_lower(s.substr(piece_in, end - piece_in));
      i = end;
      continue;
    }
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(next_char(s, i)))));
  }
}

// The usual case of lower-casing, in one pass without copies: `s` is valid UTF-8, holds
// neither U+0130 nor U+03A3, and each character's lower case is as long as the character
// (so the simple mapping per character is the full one). Appends the result to `out`;
// false, with `out` longer but otherwise unspecified, when `s` needs the general path.
bool lower_same_length(std::string_view s, std::string& out) {
  const std::size_t n = s.size();
  const std::size_t base = out.size();
  out.resize(base + n);
  char* o = out.data() + base;
  const char* p = s.data();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t j = ascii_run_end(s, i);
    if (j > i) {
      std::memcpy(o + i, p + i, j - i);
      ascii_lower_in_place(o + i, j - i);
      i = j;
      if (i >= n) break;
    }
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    std::size_t k = i;
    const char32_t cp = next_char(s, k);
    if (cp == 0x130 || cp == 0x3A3) return false;
    const char32_t lc = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    if (lc == cp) {
      std::memcpy(o + i, p + i, len);
    } else {
      char bytes[4];
      if (encode_utf8(lc, bytes) != len) return false;
      std::memcpy(o + i, bytes, len);
    }
    i += len;
  }
  return true;
}

}  // namespace

void append_search_lower(std::string_view s, std::string& out) {
  const std::size_t base = out.size();
  if (lower_same_length(s, out)) return;
  out.resize(base);
  lower_general(s, out);
}

std::string search_lower(std::string_view s) {
  std::string out;
  append_search_lower(s, out);
  return out;
}

void append_search_lower_lossy(std::string_view raw, std::string& out) {
  const std::size_t base = out.size();
  if (lower_same_length(raw, out)) return;
  out.resize(base);
  if (is_valid_utf8(raw)) {
    lower_general(raw, out);
  } else {
    lower_general(lossy_utf8(raw), out);
  }
}

}  // namespace bc
