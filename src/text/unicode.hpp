#pragma once
// The Unicode helpers of the whole program. Text is UTF-8 in std::string; a "character"
// is a Unicode scalar value (code point). Unless said otherwise the input must be valid
// UTF-8 (use lossy_utf8 at the edges where bytes come in). All functions are pure and
// may run on any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace bc {

// True for the characters with the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c) noexcept;

// `s` without White_Space characters at either end.
std::string_view trim_view(std::string_view s) noexcept;
std::string trim(std::string_view s);

// Full Unicode lower-casing (ICU, root locale: "İ" becomes "i̇", "ẞ" becomes "ß").
// Invalid UTF-8 is replaced by U+FFFD first.
std::string to_lower(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by one U+FFFD
// (the WHATWG / Unicode "maximal subpart" practice). Valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Decodes UTF-16 bytes (little- or big-endian) as the WHATWG decoder does: an unpaired
// surrogate and an odd byte at the end each become one U+FFFD, and a unit that follows
// an unpaired lead surrogate is read on its own. A byte-order mark is not special here.
std::string decode_utf16(std::string_view bytes, bool big_endian);

// The number of characters (code points) in `s`.
std::size_t count_chars(std::string_view s) noexcept;

// The first `n` characters of `s` (all of it when shorter).
std::string_view cut_chars(std::string_view s, std::size_t n) noexcept;

// `s` after every leading U+FEFF (any number of them).
std::string_view skip_bom(std::string_view s) noexcept;

// Reads the code point at byte offset `i` of valid UTF-8 and advances `i` past it.
char32_t next_char(std::string_view s, std::size_t& i) noexcept;

// Appends the UTF-8 form of `c` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace bc
