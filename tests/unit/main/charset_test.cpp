#include "main/charset.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text/unicode.hpp"

// Vectors of the WHATWG Encoding Standard's Big5, EUC-KR, EUC-JP, gb18030 and IBM866
// decoders. Where a row gives no source it follows from the decoder's own steps; the
// pointer arithmetic is in the comment. U+FFFD is written R.

namespace bc {
namespace {

struct Vector {
  const char* label;
  std::string bytes;
  std::u32string text;
};

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

void expect_decodes(std::initializer_list<Vector> vectors) {
  for (const Vector& v : vectors) {
    SCOPED_TRACE(std::string(v.label) + " " + ::testing::PrintToString(v.bytes));
    EXPECT_EQ(decode_with_label(v.bytes, v.label), utf8(v.text));
  }
}

TEST(CharsetDecoders, Big5) {
  expect_decodes({
      {"big5", "\xA4\xA4", U"\u4E2D"},      // (0xA4-0x81)*157 + 0xA4-0x62 = 5561
      {"big5", "\x88\x40", U"\u31C0"},      // pointer 1099: the index below 0xA1 leads is read too
      {"big5", "\x87\x45", U"\U00027267"},  // pointer 947, a plane-2 code point
      // The four pointers that stand for two code points: 1133, 1135, 1164, 1166.
      {"big5", "\x88\x62\x88\x64\x88\xA3\x88\xA5", U"\u00CA\u0304\u00CA\u030C\u00EA\u0304\u00EA\u030C"},
      // Web-platform-tests' end-of-queue vectors.
      {"big5", "\x81\x40", U"\uFFFD@"},
      {"big5", "\x81\x81", U"\uFFFD"},
      {"big5", "\x87\x87\x40", U"\uFFFD@"},
      // An ASCII byte after a pair without a character is read again; 0x7F is no trail byte.
      {"big5", "\x86zq", U"\uFFFDzq"},    // pointer 843 has no code point
      {"big5", "\xA3\xE2z", U"\uFFFDz"},  // nor has 5466, and its trail goes with it
      {"big5", "\xA4\x7F", U"\uFFFD\x7F"},
      {"big5", "\xA4\xA4\xA4", U"\u4E2D\uFFFD"},  // a lead byte at the end
      {"big5", "\x80\xFFok", U"\uFFFD\uFFFDok"},
  });
}

TEST(CharsetDecoders, EucKr) {
  expect_decodes({
      {"euc-kr", "\xB0\xA1", U"\uAC00"},              // (0xB0-0x81)*190 + 0xA1-0x41 = 9026
      {"euc-kr", "\x81\x41", U"\uAC02"},              // pointer 0
      {"euc-kr", "\xC6\x52", U"\uD7A3"},              // pointer 13127
      {"korean", "\xC7Z", U"\uFFFDZ"},                // pointer 13325 has no code point; the Z stays
      {"euc-kr", "\xC9z\xB0\xA1", U"\uFFFDz\uAC00"},  // pointer 13737
      {"euc-kr", "\xA2\xE8", U"\uFFFD"},              // pointer 6437: none, and the trail is not ASCII
      {"euc-kr", "\xB0\x40", U"\uFFFD@"},             // 0x40 is below the trail bytes
      {"euc-kr", "ok\xB0", U"ok\uFFFD"},
      {"euc-kr", "\x80\xFF", U"\uFFFD\uFFFD"},
  });
}

TEST(CharsetDecoders, EucJp) {
  expect_decodes({
      {"euc-jp", "\xA4\xA2", U"\u3042"},  // jis0208 (0xA4-0xA1)*94 + 0xA2-0xA1 = 283
      {"euc-jp", "\xAD\xA1", U"\u2460"},  // pointer 1128
      {"euc-jp", "\xF9\xA1", U"\u7E8A"},  // pointer 8272
      {"euc-jp", "\x80", U"\uFFFD"},      // an error, not U+0080
      {"euc-jp", "q\x80z", U"q\uFFFDz"},
      {"euc-jp", "\x8E\xA1\x8E\xDF", U"\uFF61\uFF9F"},  // 0xFF61 - 0xA1 + byte
      {"euc-jp", "\x8E\xE0", U"\uFFFD"},
      {"euc-jp", "\x8Ez", U"\uFFFDz"},
      {"euc-jp", "\x8E\x80z", U"\uFFFDz"},    // only an ASCII byte is read again
      {"euc-jp", "\x8F\xB0\xA1", U"\u4E02"},  // jis0212 (0xB0-0xA1)*94 + 0 = 1410
      {"euc-jp", "\x8F\xA2\xAF", U"\u02D8"},  // jis0212 pointer 108
      {"euc-jp", "\x8F\xA1\xA1", U"\uFFFD"},  // jis0212 pointer 0 has no code point
      {"euc-jp", "\x8F\xB0z", U"\uFFFDz"},
      {"euc-jp", "\x8Fz", U"\uFFFDz"},
      {"euc-jp", "\x8F\xB0", U"\uFFFD"},    // cut short at the end: one error
      {"euc-jp", "\xA9\xA1z", U"\uFFFDz"},  // jis0208 pointer 752 has no code point
      {"euc-jp", "\xA4z\xA4", U"\uFFFDz\uFFFD"},
      {"euc-jp", "\xA0\xFF", U"\uFFFD\uFFFD"},
  });
}

TEST(CharsetDecoders, Gb18030) {
  expect_decodes({
      {"gb18030", "\xD6\xD0", U"\u4E2D"},  // (0xD6-0x81)*190 + 0xD0-0x41 = 16293
      {"gb18030", "\x81\x40", U"\u4E02"},  // pointer 0
      {"gb18030", "\x80", U"\u20AC"},
      {"gb18030", "\xA3\xA0", U"\u3000"},  // pointer 6555, kept for deployed content
      // The Standard's GB18030-2022 mappings: pointers 7182-7188, 7201, 7202, 7208 and
      // 23775, 23783, 23788, 23789, 23795, 23812, 23829, 23845 leave the private use area.
      {"gb18030", "\xA6\xD9\xA6\xDA\xA6\xDB\xA6\xDC\xA6\xDD\xA6\xDE\xA6\xDF",
       U"\uFE10\uFE12\uFE11\uFE13\uFE14\uFE15\uFE16"},
      {"gb18030", "\xA6\xEC\xA6\xED\xA6\xF3", U"\uFE17\uFE18\uFE19"},
      {"gb18030", "\xFE\x59\xFE\x61\xFE\x66\xFE\x67\xFE\x6D\xFE\x7E\xFE\x90\xFE\xA0",
       U"\u9FB4\u9FB5\u9FB6\u9FB7\u9FB8\u9FB9\u9FBA\u9FBB"},
      {"gbk", "\xA6\xD9\xFE\x59", U"\uFE10\u9FB4"},      // GBK shares the decoder
      {"gb18030", "\xFE\x51\xA6\xC0", U"\uE816\uE78C"},  // still in the private use area
      // Four bytes: ((b1-0x81)*10 + b2-0x30)*1260 + (b3-0x81)*10 + b4-0x30, then the ranges.
      {"gb18030", "\x81\x30\x81\x30", U"\u0080"},                        // pointer 0
      {"gb18030", "\x81\x35\xF4\x37", U"\uE7C7"},                        // pointer 7457, the special case
      {"gb18030", "\x84\x31\x82\x36\x82\x35\x90\x37", U"\uFE10\u9FB4"},  // pointers 39076, 19057
      {"gb18030", "\x84\x31\xA4\x39", U"\uFFFF"},                        // pointer 39419
      {"gb18030", "\x84\x31\xA5\x30z", U"\uFFFDz"},                      // pointer 39420: no code point
      {"gb18030", "\x90\x30\x81\x30", U"\U00010000"},                    // pointer 189000
      {"gb18030", "\xE3\x32\x9A\x35", U"\U0010FFFF"},                    // pointer 1237575
      {"gb18030", "\xE3\x32\x9A\x36", U"\uFFFD"},                        // pointer 1237576
      // A broken four-byte sequence is one error for its first byte; the rest is read again.
      {"gb18030", "\x81\x30\x20", U"\uFFFD0 "},
      {"gb18030", "\x81\x30\x81\x20", U"\uFFFD0\uFFFD "},
      {"gb18030", "\x81\x30\xD6\xD0", U"\uFFFD0\u4E2D"},
      {"gb18030", "\x81\x30", U"\uFFFD"},  // cut short at the end: one error
      {"gb18030", "\x81\x30\x81", U"\uFFFD"},
      {"gb18030", "\x81!", U"\uFFFD!"},  // 0x21 is below the trail bytes
      {"gb18030", "\x81\x7F", U"\uFFFD\x7F"},
      {"gb18030", "\x81\xFF", U"\uFFFD"},
      {"gb18030", "\xFF", U"\uFFFD"},
  });
}

TEST(CharsetDecoders, Ibm866) {
  expect_decodes({
      {"ibm866", "\x1A\x1C\x7F", U"\x1A\x1C\x7F"},  // ASCII stays ASCII
      {"cp866", "\x80\xAF\xE0\xFF", U"\u0410\u043F\u0440\u00A0"},
      {"866", "\xB0\xF0", U"\u2591\u0401"},
  });
}

}  // namespace
}  // namespace bc
