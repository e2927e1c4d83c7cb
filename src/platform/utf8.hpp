#pragma once
// UTF-8 validity. Kept in the platform layer because environment values are
// checked with it; the Unicode helpers of the store build on it.

#include <cstddef>
#include <string_view>

namespace bc {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Length in bytes of the longest prefix of `s` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view s) noexcept;

// Length of the well-formed sequence that starts at s[i] (1 for ASCII), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;

// Writes the UTF-8 form of `c` (at most U+10FFFF) to `out`; returns its length, 1 to 4.
std::size_t encode_utf8(char32_t c, char* out) noexcept;

// For `s` that does not start with a well-formed sequence: the length of its maximal
// subpart (a lead byte and the continuation bytes allowed after it, up to the first that
// is not), which a lossy decoder replaces by one U+FFFD. At least 1 unless `s` is empty.
std::size_t maximal_subpart_length(std::string_view s) noexcept;

}  // namespace bc
