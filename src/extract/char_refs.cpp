#include <cstdint>

#include "extract/html_entities.hpp"
#include "platform/ascii.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The code points that numeric references in 0x80-0x9F stand for (Windows-1252); 0
// where the standard keeps the value as it is.
constexpr char32_t C1[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                             0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char32_t numeric_value(std::uint32_t v, bool overflow) {
  if (overflow || v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  if (v >= 0x80 && v <= 0x9F && C1[v - 0x80] != 0) return C1[v - 0x80];
  return static_cast<char32_t>(v);
}

// Decodes a numeric reference starting at text[i] == '&', text[i+1] == '#'. Returns the
// number of bytes consumed, 0 when there is no reference there.
std::size_t numeric_reference(std::string_view text, std::size_t i, std::string& out) {
  std::size_t j = i + 2;
  const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
  if (hex) ++j;
  const std::size_t digits_start = j;
  std::uint32_t v = 0;
  bool overflow = false;
  for (; j < text.size(); ++j) {
    const int d = hex ? hex_value(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
    if (d < 0) break;
    if (!overflow) {
      const std::uint64_t next = std::uint64_t{v} * (hex ? 16 : 10) + static_cast<unsigned>(d);
      if (next > 0x10FFFF)
        overflow = true;
      else
        v = static_cast<std::uint32_t>(next);
    }
  }
  if (j == digits_start) return 0;
  if (j < text.size() && text[j] == ';') ++j;
  append_utf8(out, numeric_value(v, overflow));
  return j - i;
}

// Decodes a named reference starting at text[i] == '&'; 0 when none matches.
std::size_t named_reference(std::string_view text, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  while (j < text.size() && is_ascii_alnum(text[j])) ++j;
  const std::string_view run = text.substr(i + 1, j - i - 1);
  if (run.empty()) return 0;
  constexpr std::size_t LONGEST_NAME = 32;
  if (j < text.size() && text[j] == ';' && run.size() < LONGEST_NAME) {
    if (auto v = html_named_reference(text.substr(i + 1, run.size() + 1))) {
      out.append(*v);
      return run.size() + 2;
    }
  }
  // Only the legacy names match without ';', the longest first.
  for (std::size_t n = std::min(run.size(), LONGEST_NAME); n > 0; --n) {
    if (auto v = html_named_reference(run.substr(0, n))) {
      out.append(*v);
      return n + 1;
    }
  }
  return 0;
}

}  // namespace

std::string decode_char_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    std::size_t used = 0;
    if (amp + 1 < text.size()) {
      used = text[amp + 1] == '#' ? numeric_reference(text, amp, out) : named_reference(text, amp, out);
    }
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

}  // namespace bc
