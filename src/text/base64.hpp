#pragma once
// Standard Base64 (RFC 4648, with padding, no line breaks). Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace bc {

std::string base64_encode(std::string_view bytes);
// nullopt when `text` is not valid padded Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace bc
