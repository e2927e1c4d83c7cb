/*
 * Implements the program's Unicode helpers on UTF-8 text: space tests, decoding one character,
 * trimming, lower-casing, repairing bad bytes, UTF-16 decoding, and counting or cutting by
 * character. trim_view pairs next_char with is_unicode_space from both ends. to_lower takes an
 * ASCII path, and otherwise repairs the input with lossy_utf8 before ICU lower-cases it.
 * lossy_utf8 leans on valid_utf8_prefix and maximal_subpart_length to place each U+FFFD.
 */
#include "text/unicode.hpp"

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace bc {

bool is_unicode_space(char32_t c) noexcept {
  // Below 0x21 only tab through CR (0x09..0x0D) and space count; the next test rejects everything
  // up to 0x84 at once.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t next_char(std::string_view s, std::size_t& i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  char32_t cp;
  std::size_t n;
  // The lead byte alone picks the length and keeps its payload bits; each continuation byte then
  // adds six bits, so C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c < 0x80) {
    cp = c;
    n = 1;
  } else if (c < 0xE0) {
    cp = c & 0x1F;
    n = 2;
  } else if (c < 0xF0) {
    cp = c & 0x0F;
    n = 3;
  } else {
    cp = c & 0x07;
    n = 4;
  }
  if (i + n > s.size()) n = s.size() - i;  // defensive on bad input: never read past the end
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  i += n == 0 ? 1 : n;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, encode_utf8(c, bytes));
}

std::string_view trim_view(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_unicode_space(next_char(s, j))) break;
    start = j;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    if (!is_unicode_space(next_char(s, j))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string to_lower(std::string_view s) {
  // ASCII text needs no ICU round trip.
  if (is_ascii(s)) return ascii_lowered(s);
  const std::string valid = lossy_utf8(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::size_t good = valid_utf8_prefix(bytes);
  if (good == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copies the longest valid run, then replaces one invalid subpart with U+FFFD and skips the
    // bytes maximal_subpart_length reports.
    std::size_t ok = valid_utf8_prefix(bytes.substr(i));
    out.append(bytes.data() + i, ok);
    i += ok;
    if (i >= bytes.size()) break;
    out += "\xEF\xBF\xBD";
    i += maximal_subpart_length(bytes.substr(i));
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  char32_t lead = 0;  // an unpaired lead surrogate so far
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t b0 = static_cast<unsigned char>(bytes[i]);
    const char32_t b1 = static_cast<unsigned char>(bytes[i + 1]);
    const char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    // After a lead, a trail completes the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. Any other unit costs the lead one U+FFFD and is then decoded on its own below.
    if (lead != 0) {
      const char32_t l = lead;
      lead = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((l - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      out += REPLACEMENT;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF)
      lead = unit;
    else if (unit >= 0xDC00 && unit <= 0xDFFF)
      out += REPLACEMENT;
    else
      append_utf8(out, unit);
  }
  // A lead surrogate and an odd byte after it make one error together.
  if (lead != 0 || i < bytes.size()) out += REPLACEMENT;
  return out;
}

std::size_t count_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view cut_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts at the first byte of character n+1, so no character is split: "héllo" with n = 2
      // gives "hé", three bytes.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
    ++i;
  }
  return s;
}

std::string_view skip_bom(std::string_view s) noexcept {
  while (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.remove_prefix(3);
  return s;
}

}  // namespace bc
