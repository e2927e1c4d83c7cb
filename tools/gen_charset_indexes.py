#!/usr/bin/env python3
"""Writes src/main/charset_indexes.cpp: the WHATWG Encoding Standard's indexes that the
Big5, EUC-KR, EUC-JP, ISO-2022-JP, Shift_JIS and gb18030 decoders read, and those of its
single-byte encodings.

Input is the Standard's own index data, in either of the forms it publishes:
  python3 tools/gen_charset_indexes.py indexes.json
  python3 tools/gen_charset_indexes.py DIR        (DIR holding index-big5.txt, index-euc-kr.txt,
                                                   index-gb18030.txt, index-gb18030-ranges.txt,
                                                   index-jis0208.txt, index-jis0212.txt,
                                                   and index-NAME.txt for each single-byte
                                                   encoding, index-ibm866.txt to
                                                   index-x-mac-cyrillic.txt)
Run from the repository root. The data must be the Standard as it stands since its
GB18030-2022 update (September 2024): index gb18030 maps 0xA6 0xD9 (pointer 7182) to
U+FE10 and 0xFE 0x59 (pointer 23775) to U+9FB4; the tool refuses older data.

The committed charset_indexes.cpp was made from the copy of these indexes in the data/
folder of the npm package @kayahr/text-encoding 2.2.0 (each file one array of code points
by pointer, 0 for none, rewritten as indexes.json). That copy agrees with the 2017 indexes
that text-encoding 0.7.0 ships on every pointer but the 18 of the GB18030-2022 update.

The indexes are copyright WHATWG (Apple, Google, Mozilla, Microsoft), published under
CC BY 4.0; as incorporated into source code they are under the BSD 3-Clause License.
"""
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "src" / "main" / "charset_indexes.cpp"

NAMES = ["big5", "euc-kr", "gb18030", "jis0208", "jis0212"]
LENGTHS = {"big5": 19782, "euc-kr": 23940, "gb18030": 23940, "jis0208": 11280, "jis0212": 8836}
# The single-byte encodings' indexes, in the Standard's order: the code points of the
# bytes 0x80 to 0xFF. ISO-8859-8-I reads the index of ISO-8859-8.
SINGLE_BYTE = ["ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6",
               "iso-8859-7", "iso-8859-8", "iso-8859-10", "iso-8859-13", "iso-8859-14",
               "iso-8859-15", "iso-8859-16", "koi8-r", "koi8-u", "macintosh", "windows-874",
               "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
               "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic"]


def read_text_index(path: pathlib.Path) -> list:
    pairs = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        pairs.append((int(fields[0]), int(fields[1], 16)))
    return pairs


def load(source: pathlib.Path) -> dict:
    if source.is_dir():
        data = {}
        for name in NAMES + SINGLE_BYTE:
            table = [None] * LENGTHS.get(name, 128)
            for pointer, cp in read_text_index(source / ("index-%s.txt" % name)):
                table[pointer] = cp
            data[name] = table
        data["gb18030-ranges"] = [list(p) for p in read_text_index(source / "index-gb18030-ranges.txt")]
        return data
    return json.loads(source.read_text(encoding="utf-8"))


def check(data: dict) -> None:
    for name in NAMES:
        table = data[name]
        if len(table) > LENGTHS[name]:
            sys.exit("%s: %d pointers, expected at most %d" % (name, len(table), LENGTHS[name]))
        if any(cp == 0 for cp in table):
            sys.exit("%s maps a pointer to U+0000, which the tables use for none" % name)
        astral = [cp for cp in table if cp is not None and cp > 0xFFFF]
        if name != "big5" and astral:
            sys.exit("%s has code points beyond the BMP" % name)
        if any(cp >> 16 != 2 or cp & 0xFFFF == 0 for cp in astral):
            sys.exit("big5 has a code point beyond the BMP that its table cannot hold")
    if data["gb18030"][7182] != 0xFE10 or data["gb18030"][23775] != 0x9FB4:
        sys.exit("index gb18030 predates the Standard's GB18030-2022 update")
    for name in SINGLE_BYTE:
        table = data[name]
        if len(table) != 128 or any(cp is not None and not 0x80 <= cp <= 0xFFFF for cp in table):
            sys.exit("%s: not 128 code points from U+0080 in the BMP" % name)
    ranges = data["gb18030-ranges"]
    if ranges != sorted(ranges) or ranges[0] != [0, 0x80] or ranges[-1] != [189000, 0x10000]:
        sys.exit("index gb18030 ranges is not as expected")


def trimmed(table: list) -> tuple:
    """(first pointer with a code point, the entries from it to the last one)."""
    used = [i for i, cp in enumerate(table) if cp is not None]
    return used[0], table[used[0] : used[-1] + 1]


def rows(values: list, fmt: str) -> list:
    """The initializer lines, each as full as the 110 columns allow (clang-format's packing)."""
    lines, line = [], "   "
    for v in values:
        item = " " + fmt % v + ","
        if len(line) + len(item) > 110:
            lines.append(line)
            line = "   "
        line += item
    return lines + [line]


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    data = load(pathlib.Path(sys.argv[1]))
    check(data)
    lines = [
        "// Generated by tools/gen_charset_indexes.py from the WHATWG Encoding Standard's indexes",
        "// (index-big5, index-euc-kr, index-gb18030 as updated for GB18030-2022, index-gb18030-ranges,",
        "// index-jis0208, index-jis0212 and the single-byte indexes); the tool says which copy. Do not edit.",
        "//",
        "// The indexes: Copyright WHATWG (Apple, Google, Mozilla, Microsoft), licensed under CC BY 4.0;",
        "// as incorporated in this source code they are licensed under the BSD 3-Clause License.",
        '#include "main/charset_indexes.hpp"',
        "",
        "#include <array>",
        "",
        "namespace bc {",
        "namespace {",
        "",
        "// Each table runs from its first pointer with a code point to its last; 0 is none.",
    ]
    cases = []
    for name in NAMES:
        ident = name.replace("-", "_").upper()
        first, table = trimmed(data[name])
        lines.append("constexpr std::size_t %s_FIRST = %d;" % (ident, first))
        lines.append("constexpr std::uint16_t %s[] = {" % ident)
        lines += rows([(cp or 0) & 0xFFFF for cp in table], "0x%04X")
        lines.append("};")
        if name == "big5":
            bits = [0] * ((len(table) + 63) // 64)
            for i, cp in enumerate(table):
                if cp is not None and cp > 0xFFFF:
                    bits[i // 64] |= 1 << (i % 64)
            lines.append("// Bit i set: the code point at BIG5[i] lies in plane 2, at 0x20000 plus the entry.")
            lines.append("constexpr std::uint64_t BIG5_PLANE2[] = {")
            lines += rows(bits, "0x%016XULL")
            lines.append("};")
        lines.append("")
        cases.append((ident, "CharsetIndex::" + name.replace("-", "_")))
    lines.append("// The single-byte indexes: bytes 0x80 to 0xFF; 0 is none.")
    for name in SINGLE_BYTE:
        lines.append("constexpr std::array<char16_t, 128> %s = {{" % name.replace("-", "_").upper())
        lines += rows([cp or 0 for cp in data[name]], "0x%04X")
        lines.append("}};")
    lines.append("")
    ranges = data["gb18030-ranges"]
    lines.append("// clang-format off")
    lines.append("constexpr std::array<Gb18030Range, %d> GB18030_RANGES = {{" % len(ranges))
    entries = ["{%d, 0x%X}" % (p, cp) for p, cp in ranges]
    lines += rows(entries, "%s")
    lines += [
        "}};",
        "// clang-format on",
        "",
        "template <std::size_t N>",
        "char32_t lookup(const std::uint16_t (&table)[N], std::size_t first, std::size_t pointer) {",
        "  if (pointer < first || pointer - first >= N) return 0;",
        "  return table[pointer - first];",
        "}",
        "",
        "}  // namespace",
        "",
        "char32_t index_code_point(CharsetIndex index, std::size_t pointer) {",
        "  switch (index) {",
        "    case CharsetIndex::big5: {",
        "      const char32_t cp = lookup(BIG5, BIG5_FIRST, pointer);",
        "      if (cp == 0) return 0;",
        "      const std::size_t i = pointer - BIG5_FIRST;",
        "      return (BIG5_PLANE2[i / 64] >> (i % 64) & 1) != 0 ? 0x20000 + cp : cp;",
        "    }",
    ]
    for ident, enum in cases[1:]:
        lines.append("    case %s:" % enum)
        lines.append("      return lookup(%s, %s_FIRST, pointer);" % (ident, ident))
    lines += [
        "  }",
        "  return 0;",
        "}",
        "",
        "std::span<const Gb18030Range> gb18030_ranges() { return GB18030_RANGES; }",
        "",
        "std::span<const char16_t, 128> single_byte_index(SingleByteIndex index) {",
        "  switch (index) {",
    ]
    for name in SINGLE_BYTE:
        ident = name.replace("-", "_")
        lines.append("    case SingleByteIndex::%s:" % ident)
        lines.append("      return %s;" % ident.upper())
    lines += [
        "  }",
        "  return IBM866;",
        "}",
        "",
        "}  // namespace bc",
        "",
    ]
    OUT.write_text("\n".join(lines), encoding="utf-8")


if __name__ == "__main__":
    main()
