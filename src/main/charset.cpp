#include "main/charset.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "main/charset_indexes.hpp"
#include "platform/ascii.hpp"
#include "text/unicode.hpp"

namespace bc {

namespace {

struct Encoding {
  std::string_view name;                       // the WHATWG name
  std::optional<SingleByteIndex> single_byte;  // the index of a single-byte encoding
  std::string_view labels;                     // space-separated
};

using SB = SingleByteIndex;

// The labels of the WHATWG Encoding Standard.
constexpr std::array<Encoding, 40> ENCODINGS = {{
    {"UTF-8", std::nullopt, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", SB::ibm866, "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", SB::iso_8859_2,
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", SB::iso_8859_3,
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", SB::iso_8859_4,
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", SB::iso_8859_5,
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", SB::iso_8859_6,
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", SB::iso_8859_7,
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", SB::iso_8859_8,
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", SB::iso_8859_8, "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", SB::iso_8859_10, "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", SB::iso_8859_13, "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", SB::iso_8859_14, "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", SB::iso_8859_15, "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", SB::iso_8859_16, "iso-8859-16"},
    {"KOI8-R", SB::koi8_r, "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", SB::koi8_u, "koi8-ru koi8-u"},
    {"macintosh", SB::macintosh, "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", SB::windows_874, "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", SB::windows_1250, "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", SB::windows_1251, "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", SB::windows_1252,
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
     "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", SB::windows_1253, "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", SB::windows_1254,
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", SB::windows_1255, "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", SB::windows_1256, "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", SB::windows_1257, "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", SB::windows_1258, "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", SB::x_mac_cyrillic, "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", std::nullopt, "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", std::nullopt, "gb18030"},
    {"Big5", std::nullopt, "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", std::nullopt, "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", std::nullopt, "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", std::nullopt, "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", std::nullopt,
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
     "windows-949"},
    {"replacement", std::nullopt,
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", std::nullopt, "unicodefffe utf-16be"},
    {"UTF-16LE", std::nullopt, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", std::nullopt, "x-user-defined"},
}};

const Encoding* find_encoding(std::string_view label) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && is_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ws(label.back())) label.remove_suffix(1);
  if (label.empty()) return nullptr;
  const std::string lower = ascii_lowered(label);
  for (const Encoding& e : ENCODINGS) {
    std::string_view labels = e.labels;
    std::size_t pos = 0;
    while (pos < labels.size()) {
      std::size_t end = labels.find(' ', pos);
      if (end == std::string_view::npos) end = labels.size();
      if (labels.substr(pos, end - pos) == lower) return &e;
      pos = end + 1;
    }
  }
  return nullptr;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Shift_JIS: a lead byte and a trail byte name a pointer into the JIS X 0208 index.
constexpr std::size_t SJIS_PRIVATE_FIRST = 8836, SJIS_PRIVATE_LAST = 10715;

bool is_sjis_lead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The WHATWG Shift_JIS decoder: an ASCII byte after a lead byte that makes no character
// is read again on its own, after the U+FFFD.
std::string decode_shift_jis(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  unsigned lead = 0;
  for (unsigned char b : bytes) {
    if (lead != 0) {
      const unsigned l = lead;
      lead = 0;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) {
        const std::size_t pointer = (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
        if (pointer >= SJIS_PRIVATE_FIRST && pointer <= SJIS_PRIVATE_LAST) {
          append_utf8(out, static_cast<char32_t>(0xE000 + pointer - SJIS_PRIVATE_FIRST));
          continue;
        }
        if (const char32_t cp = index_code_point(CharsetIndex::jis0208, pointer); cp != 0) {
          append_utf8(out, cp);
          continue;
        }
      }
      out += REPLACEMENT;
      if (b >= 0x80) continue;
    }
    if (b <= 0x80)
      append_utf8(out, b);
    else if (b >= 0xA1 && b <= 0xDF)
      append_utf8(out, 0xFF61 + (b - 0xA1));
    else if (is_sjis_lead(b))
      lead = b;
    else
      out += REPLACEMENT;
  }
  if (lead != 0) out += REPLACEMENT;
  return out;
}

// A lead byte and the byte after it made no character. The Standard's decoders give one
// error for the pair, except that an ASCII byte is read again on its own: a stray lead
// byte must not eat the letter after it. The number of bytes the error takes.
std::size_t error_width(unsigned trail) { return trail < 0x80 ? 1 : 2; }

// The frame of the Big5 and EUC-KR decoders: ASCII is itself, 0x81 to 0xFE lead a pair,
// 0x80 and 0xFF are errors. `append_pair(out, lead, trail)` appends the pair's text and
// says whether it has any.
template <class AppendPair>
std::string decode_pairs(std::string_view bytes, AppendPair append_pair) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
    } else if (lead == 0x80 || lead == 0xFF) {
      out += REPLACEMENT;
      ++i;
    } else if (i + 1 == bytes.size()) {
      out += REPLACEMENT;
      break;
    } else if (const unsigned trail = static_cast<unsigned char>(bytes[i + 1]);
               append_pair(out, lead, trail)) {
      i += 2;
    } else {
      out += REPLACEMENT;
      i += error_width(trail);
    }
  }
  return out;
}

// Appends `cp` unless it is 0, the indexes' "none".
bool append_code_point(std::string& out, char32_t cp) {
  if (cp == 0) return false;
  append_utf8(out, cp);
  return true;
}

// Big5: four pointers stand for two code points each, where the index has none.
std::string decode_big5(std::string_view bytes) {
  return decode_pairs(bytes, [](std::string& out, unsigned lead, unsigned trail) {
    if (!((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE))) return false;
    const std::size_t pointer = (lead - 0x81) * 157 + trail - (trail < 0x7F ? 0x40 : 0x62);
    switch (pointer) {
      case 1133:
        out += "\u00CA\u0304";
        return true;
      case 1135:
        out += "\u00CA\u030C";
        return true;
      case 1164:
        out += "\u00EA\u0304";
        return true;
      case 1166:
        out += "\u00EA\u030C";
        return true;
      default:
        return append_code_point(out, index_code_point(CharsetIndex::big5, pointer));
    }
  });
}

std::string decode_euc_kr(std::string_view bytes) {
  return decode_pairs(bytes, [](std::string& out, unsigned lead, unsigned trail) {
    return trail >= 0x41 && trail <= 0xFE &&
           append_code_point(out, index_code_point(CharsetIndex::euc_kr, (lead - 0x81) * 190 + trail - 0x41));
  });
}

// The EUC-JP decoder: 0x8E leads a half-width katakana, 0x8F a JIS X 0212 pair, and 0xA1
// to 0xFE a JIS X 0208 pair. 0x80 is an error, not U+0080.
std::string decode_euc_jp(std::string_view bytes) {
  auto in_a1_fe = [](unsigned b) { return b >= 0xA1 && b <= 0xFE; };
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    if (lead != 0x8E && lead != 0x8F && !in_a1_fe(lead)) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    if (i + 1 == bytes.size()) {
      out += REPLACEMENT;
      break;
    }
    const unsigned b = static_cast<unsigned char>(bytes[i + 1]);
    if (lead == 0x8E && b >= 0xA1 && b <= 0xDF) {
      append_utf8(out, 0xFF61 - 0xA1 + b);
      i += 2;
      continue;
    }
    if (lead == 0x8F && in_a1_fe(b)) {
      // The JIS X 0212 pair is the second and third byte; an error there takes the 0x8F.
      if (i + 2 == bytes.size()) {
        out += REPLACEMENT;
        break;
      }
      const unsigned c = static_cast<unsigned char>(bytes[i + 2]);
      if (in_a1_fe(c) &&
          append_code_point(out, index_code_point(CharsetIndex::jis0212, (b - 0xA1) * 94 + c - 0xA1))) {
        i += 3;
      } else {
        out += REPLACEMENT;
        i += 1 + error_width(c);
      }
      continue;
    }
    if (in_a1_fe(lead) && in_a1_fe(b) &&
        append_code_point(out, index_code_point(CharsetIndex::jis0208, (lead - 0xA1) * 94 + b - 0xA1))) {
      i += 2;
    } else {
      out += REPLACEMENT;
      i += error_width(b);
    }
  }
  return out;
}

// Index gb18030 ranges code point; 0 where the Standard gives none.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;  // GB18030-2005 moved U+E7C7 here, out of the ranges
  const std::span<const Gb18030Range> ranges = gb18030_ranges();
  // The first range starts at pointer 0, so the one before the upper bound exists.
  const auto next = std::upper_bound(ranges.begin(), ranges.end(), pointer,
                                     [](std::uint32_t p, const Gb18030Range& r) { return p < r.pointer; });
  const Gb18030Range& range = *std::prev(next);
  return range.code_point + (pointer - range.pointer);
}

// The gb18030 decoder, which the GBK labels share: two-byte sequences from index gb18030,
// four-byte ones (lead, digit, lead, digit) from its ranges.
std::string decode_gb18030(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  auto is_digit = [](unsigned b) { return b >= 0x30 && b <= 0x39; };
  auto is_lead = [](unsigned b) { return b >= 0x81 && b <= 0xFE; };
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned first = at(i);
    if (first < 0x80) {
      out.push_back(static_cast<char>(first));
      ++i;
      continue;
    }
    if (first == 0x80) {
      append_utf8(out, 0x20AC);
      ++i;
      continue;
    }
    if (first == 0xFF) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    if (i + 1 == n) {
      out += REPLACEMENT;
      break;
    }
    const unsigned second = at(i + 1);
    if (is_digit(second)) {
      // A sequence cut short at the end is one error; one broken inside is an error for the
      // first byte alone, and the bytes after it are read again.
      if (i + 2 == n || (is_lead(at(i + 2)) && i + 3 == n)) {
        out += REPLACEMENT;
        break;
      }
      const unsigned third = at(i + 2);
      if (!is_lead(third) || !is_digit(at(i + 3))) {
        out += REPLACEMENT;
        ++i;
        continue;
      }
      const std::uint32_t pointer = (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) +
                                    (third - 0x81) * 10 + at(i + 3) - 0x30;
      if (!append_code_point(out, gb18030_ranges_code_point(pointer))) out += REPLACEMENT;
      i += 4;
      continue;
    }
    const bool is_trail = (second >= 0x40 && second <= 0x7E) || (second >= 0x80 && second <= 0xFE);
    const std::size_t pointer = (first - 0x81) * 190 + second - (second < 0x7F ? 0x40 : 0x41);
    if (is_trail && append_code_point(out, index_code_point(CharsetIndex::gb18030, pointer))) {
      i += 2;
    } else {
      out += REPLACEMENT;
      i += error_width(second);
    }
  }
  return out;
}

// A single-byte encoding: ASCII is itself, the bytes from 0x80 on are read in the index.
std::string decode_single_byte(std::string_view bytes, SingleByteIndex index) {
  const std::span<const char16_t, 128> high = single_byte_index(index);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else if (!append_code_point(out, high[b - 0x80u]))
      out += REPLACEMENT;
  }
  return out;
}

// The ISO-2022-JP decoder. Escape sequences switch between ASCII, JIS X 0201 Roman,
// half-width katakana and JIS X 0208 pairs. An escape that names none of them is one
// error, and the bytes after its ESC are read again in the state before it; a switch
// right after another, with no text between them, is an error too.
std::string decode_iso_2022_jp(std::string_view bytes) {
  enum class State { ascii, roman, katakana, lead, trail, escape_start, escape };
  State state = State::ascii;
  State output_state = State::ascii;  // where an escape that names nothing goes back to
  bool output = false;                // a switch came last, with no text after it
  unsigned lead = 0;
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  const std::size_t n = bytes.size();
  // Each byte is read at most twice: once more only after an escape that named nothing.
  for (std::size_t i = 0;;) {
    const int b = i < n ? static_cast<unsigned char>(bytes[i]) : -1;  // -1: the end
    if (state == State::escape_start) {
      if (b == 0x24 || b == 0x28) {
        lead = static_cast<unsigned>(b);
        state = State::escape;
        ++i;
        continue;
      }
      // This byte is read again after the error.
      output = false;
      state = output_state;
      out += REPLACEMENT;
      continue;
    }
    if (state == State::escape) {
      std::optional<State> next;
      if (lead == 0x28 && b == 0x42) next = State::ascii;
      if (lead == 0x28 && b == 0x4A) next = State::roman;
      if (lead == 0x28 && b == 0x49) next = State::katakana;
      if (lead == 0x24 && (b == 0x40 || b == 0x42)) next = State::lead;
      if (next) {
        state = output_state = *next;
        if (output) out += REPLACEMENT;
        output = true;
        ++i;
        continue;
      }
      --i;  // the byte after ESC, which is the one before this, is read again
      output = false;
      state = output_state;
      out += REPLACEMENT;
      continue;
    }
    if (state == State::trail) {
      state = State::lead;
      if (b < 0) {
        out += REPLACEMENT;
        continue;
      }
      ++i;
      if (b == 0x1B) state = State::escape_start;
      if (!(b >= 0x21 && b <= 0x7E &&
            append_code_point(out, index_code_point(CharsetIndex::jis0208, (lead - 0x21) * 94 + b - 0x21))))
        out += REPLACEMENT;
      continue;
    }
    if (b < 0) return out;
    ++i;
    if (b == 0x1B) {
      state = State::escape_start;
      continue;
    }
    output = false;
    const bool ascii = b < 0x80 && b != 0x0E && b != 0x0F;
    if (state == State::ascii && ascii) {
      out.push_back(static_cast<char>(b));
    } else if (state == State::roman && ascii) {
      if (b == 0x5C)
        out += "\u00A5";
      else if (b == 0x7E)
        out += "\u203E";
      else
        out.push_back(static_cast<char>(b));
    } else if (state == State::katakana && b >= 0x21 && b <= 0x5F) {
      append_utf8(out, static_cast<char32_t>(0xFF61 - 0x21 + b));
    } else if (state == State::lead && b >= 0x21 && b <= 0x7E) {
      lead = static_cast<unsigned>(b);
      state = State::trail;
    } else {
      out += REPLACEMENT;
    }
  }
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const Encoding* e = find_encoding(label);
  if (!e) return std::nullopt;
  return e->name;
}

std::string decode_with_label(std::string_view bytes, std::string_view label) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  const Encoding* e = find_encoding(label);
  if (!e || e->name == "UTF-8") return lossy_utf8(bytes);
  if (e->name == "replacement") return bytes.empty() ? std::string() : std::string(REPLACEMENT);
  if (e->name == "UTF-16BE") return decode_utf16(bytes, true);
  if (e->name == "UTF-16LE") return decode_utf16(bytes, false);
  if (e->name == "Shift_JIS") return decode_shift_jis(bytes);
  if (e->name == "Big5") return decode_big5(bytes);
  if (e->name == "EUC-KR") return decode_euc_kr(bytes);
  if (e->name == "EUC-JP") return decode_euc_jp(bytes);
  if (e->name == "gb18030" || e->name == "GBK") return decode_gb18030(bytes);
  if (e->name == "ISO-2022-JP") return decode_iso_2022_jp(bytes);
  if (e->single_byte) return decode_single_byte(bytes, *e->single_byte);
  if (e->name == "x-user-defined") {
    std::string out;
    for (unsigned char b : bytes) {
      if (b < 0x80)
        out.push_back(static_cast<char>(b));
      else
        append_utf8(out, 0xF780 + (b - 0x80));
    }
    return out;
  }
  return lossy_utf8(bytes);  // no label names an encoding left
}

}  // namespace bc
