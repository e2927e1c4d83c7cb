#pragma once
// UTF-8 validity. Kept in the platform layer because environment values are
// checked with it; the Unicode helpers of the store build on it.

#include <string_view>

namespace bc {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Length in bytes of the longest prefix of `s` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view s) noexcept;

// For `s` that does not start with a well-formed sequence: the length of its maximal
// subpart (a lead byte and the continuation bytes allowed after it, up to the first that
// is not), which a lossy decoder replaces by one U+FFFD. At least 1 unless `s` is empty.
std::size_t maximal_subpart_length(std::string_view s) noexcept;

}  // namespace bc
