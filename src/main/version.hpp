#pragma once

#include <string_view>

namespace bc {

// The program's version, shown in the banner, the pages and the statistics.
inline constexpr std::string_view VERSION = "1.1.0";

}  // namespace bc
