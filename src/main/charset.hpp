#pragma once
// Decoding bytes labelled with a character set, the way browsers do (the WHATWG Encoding
// Standard's labels and its "decode" algorithm). Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace bc {

// The canonical WHATWG encoding name for a label ("latin1" -> "windows-1252"), after
// trimming ASCII white space and ignoring ASCII case; nullopt for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// `bytes` as UTF-8 text: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) chooses the
// encoding and is dropped; else the encoding named by `label`, UTF-8 when the label is
// unknown. Each malformed or unmapped sequence becomes one U+FFFD where it stands, by
// the WHATWG decoder's error rules; the text around it is kept.
std::string decode_with_label(std::string_view bytes, std::string_view label);

}  // namespace bc
