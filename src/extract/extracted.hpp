#pragma once
// The result of reading the text out of a file.

#include <cstdint>
#include <string>

namespace bc {

struct Extracted {
  std::string text;         // after normalize_text; empty when nothing could be read
  std::uint64_t pages = 0;  // PDF only; 0 for every other type
  std::string note;         // a sentence for the user; empty when there is nothing to say
};

}  // namespace bc
