#pragma once
// The HTML standard's named character references and the decoding of character
// references in text. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace bc {

// The UTF-8 value of the named reference `name`, written without the '&' and with its
// ';' ("amp;", "NotEqualTilde;"); the legacy forms without ';' ("amp", "copy") are in
// the table too. nullopt for a name the standard does not have.
std::optional<std::string_view> html_named_reference(std::string_view name);

// `text` with its character references decoded once, as the HTML standard decodes them
// in text: "&name;" (and the legacy names without ';', longest match first), "&#123;" and
// "&#x1F600;" (the ';' may be missing; zero, surrogates and values beyond U+10FFFF become
// U+FFFD; 0x80-0x9F are read as Windows-1252). Anything else stays as it is.
// `text` must be valid UTF-8; so is the result.
std::string decode_char_refs(std::string_view text);

}  // namespace bc
