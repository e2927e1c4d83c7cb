#pragma once
// The indexes of the WHATWG Encoding Standard that the decoders read: tables of code
// points by pointer, generated into charset_indexes.cpp by tools/gen_charset_indexes.py.
// Constant data; any thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace bc {

enum class CharsetIndex { big5, euc_kr, gb18030, jis0208, jis0212 };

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

// The indexes of the single-byte encodings, named after them (ISO-8859-8-I reads iso_8859_8).
enum class SingleByteIndex {
  ibm866,
  iso_8859_2,
  iso_8859_3,
  iso_8859_4,
  iso_8859_5,
  iso_8859_6,
  iso_8859_7,
  iso_8859_8,
  iso_8859_10,
  iso_8859_13,
  iso_8859_14,
  iso_8859_15,
  iso_8859_16,
  koi8_r,
  koi8_u,
  macintosh,
  windows_874,
  windows_1250,
  windows_1251,
  windows_1252,
  windows_1253,
  windows_1254,
  windows_1255,
  windows_1256,
  windows_1257,
  windows_1258,
  x_mac_cyrillic,
};

// The code points of the bytes 0x80 to 0xFF in `index`, in byte order; 0 where the index
// has none (a byte below 0x80 is its own code point in every one of them).
std::span<const char16_t, 128> single_byte_index(SingleByteIndex index);

}  // namespace bc
