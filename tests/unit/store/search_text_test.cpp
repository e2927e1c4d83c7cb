#include "store/search_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

TEST(SearchLower, SameTextAsFullLowerCasing) {
  // Every scalar value, in pieces of 200: most pieces take the quick per-character path,
  // those with a character whose lower case is longer, shorter or context-dependent the
  // general one. Each piece also holds ASCII at shifting alignments.
  std::string piece;
  std::size_t in_piece = 0, pieces = 0;
  const auto check = [&] {
    std::string fast = "kept ";
    append_search_lower(piece, fast);
    ASSERT_TRUE(fast == "kept " + to_lower(piece)) << "piece " << pieces;
    piece.clear();
    in_piece = 0;
    ++pieces;
  };
  for (char32_t c = 1; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    append_utf8(piece, c);
    piece += (c % 3 == 0) ? " " : (c % 3 == 1 ? "AbZ\n" : "");
    if (++in_piece == 200) check();
  }
  check();
  std::string ascii;
  for (int round = 0; round < 5; ++round) {
    for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
    ascii += "\u00c9x";  // shifts the alignment of what follows
  }
  piece = ascii;
  check();
  // Final sigma depends on its neighbours; a dotted capital I lower-cases to two characters.
  for (const char* text :
       {"\u039f\u0394\u039f\u03a3", "\u03a3", "A\u03a3 B", "\u03a3A", "A\u03a3.", "A.\u03a3", "A\u03a3'S",
        "x\u0130y", "\u0130STANBUL \u0130", "A\u03a3\u0301 b", "\u00c9T\u00c9"}) {
    std::string out;
    append_search_lower(text, out);
    EXPECT_EQ(out, to_lower(text)) << text;
  }
}

TEST(SearchLower, AnyBytesReadInvalidSequencesAsReplacement) {
  const struct {
    std::string raw;
    std::string lowered;
  } cases[] = {
      {"ABC", "abc"},
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
      {"\xC3\x89T\xC3", "\xC3\xA9t\xEF\xBF\xBD"},
      {"\xCE\xA3\xFF", to_lower(lossy_utf8("\xCE\xA3\xFF"))},
  };
  for (const auto& c : cases) {
    std::string out = "kept ";
    append_search_lower_lossy(c.raw, out);
    EXPECT_EQ(out, "kept " + c.lowered);
  }
}

}  // namespace
}  // namespace bc
