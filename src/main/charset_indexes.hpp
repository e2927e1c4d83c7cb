#pragma once
// The indexes of the WHATWG Encoding Standard that the multi-byte decoders read: tables
// of code points by pointer, generated into charset_indexes.cpp by
// tools/gen_charset_indexes.py. Constant data; any thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace bc {

enum class CharsetIndex { big5, euc_kr, gb18030, jis0208, jis0212, ibm866 };

// The code point that `index` gives `pointer`; 0 where the index has none, a pointer past
// its end included (no index maps a pointer to U+0000).
char32_t index_code_point(CharsetIndex index, std::size_t pointer);

struct Gb18030Range {
  std::uint32_t pointer;
  char32_t code_point;
};

// Index gb18030 ranges: the first pointer of each run of four-byte sequences whose code
// points follow one another, ascending by pointer.
std::span<const Gb18030Range> gb18030_ranges();

}  // namespace bc
