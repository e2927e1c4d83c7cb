/*
 * Table tests for the text helpers: whitespace and blank-line normalisation, dash and quote
 * tidying, whole-text UTF-8-or-Latin-1 decoding, file extensions, the MIME tables, item kinds and
 * the shared regular expressions. Each row pairs an input with its exact expected output, and the
 * input is streamed into the failure message so that a failing row names itself.
 */
#include "extract/text.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace bc {
namespace {

struct Case {
  std::string in, want;
};

// Within a line, a run of ASCII spaces and tabs, together with the two-byte space of the first
// case, becomes one space, while the other Unicode spaces are kept. A single line break keeps the
// spaces around it. Two or more line feeds with only whitespace between them become exactly one
// blank line, and the result is trimmed at both ends.
TEST(NormalizeText, SpacesAndBlankLines) {
  const Case cases[] = {
      {"  a \t\xC2\xA0"
       "b  ",
       "a b"},
      {"a\n \n\t\n\n   b", "a\n\nb"},
      {"a \n b", "a \n b"},
      {"a\r\n\r\nb", "a\n\nb"},
      {"a\r\nb", "a\r\nb"},
      {" \n\t \r\n \xE3\x80\x80 ", ""},
      {"a\xE2\x80\x83\xE2\x80\x83"
       "b",
       "a\xE2\x80\x83\xE2\x80\x83"
       "b"},  // other Unicode spaces stay
      {"p1\n\n\n\np2\n\n\np3", "p1\n\np2\n\np3"},
      {"\xEF\xBB\xBF"
       "x",
       "\xEF\xBB\xBF"
       "x"},
      // A blank-line run is all the White_Space around its line feeds, Unicode ones too.
      {"a\n\xE2\x80\xA8\n b", "a\n\nb"},
      {"a \xC2\x85\n\xE3\x80\x80\n\xE2\x80\x83"
       "b",
       "a\n\nb"},
      {"a\xE2\x80\xA8\xE2\x80\xA8"
       "b\n\xE2\x80\xA9"
       "c",
       "a\xE2\x80\xA8\xE2\x80\xA8"
       "b\n\xE2\x80\xA9"
       "c"},
      {"\n\n", ""},
      {"x\n\n\n\xC3\xA9\n\n\xE2\x80\x94\n\n", "x\n\n\xC3\xA9\n\n\xE2\x80\x94"},
      {"\xE2\x80\xA8 a\n\n\n", "a"},
      // Invalid UTF-8 is matched by nothing and comes back as it was, trimmed.
      {"a  \n\n\n\xFF b ", "a  \n\n\n\xFF b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.want) << c.in;
}

// Each tested dash, together with the spaces and line breaks around it, becomes ", ". Curly single
// and double quotes become straight ones, other quote-like marks stay as they are, and the ends
// are trimmed.
TEST(TidyText, DashesAndQuotes) {
  const Case cases[] = {
      {"Rock \xE2\x80\x94 roll", "Rock, roll"},
      {"1990\xE2\x80\x93"
       "2000",
       "1990, 2000"},
      {"\xE2\x80\x94 Title", ", Title"},
      {"a\n\xE2\x80\x94\n b", "a, b"},
      {"\xE2\x80\x98it\xE2\x80\x99s\xE2\x80\x99 \xE2\x80\x9Cq\xE2\x80\x9D", "'it's' \"q\""},
      {"\xE2\x80\x9E"
       "low\xC2\xAB \xE2\x80\xB2",
       "\xE2\x80\x9E"
       "low\xC2\xAB \xE2\x80\xB2"},
      {"  plain  ", "plain"},
      {"\xE2\x80\x9C \xE2\x80\x94 \xE2\x80\x9D", "\", \""},
      {"\xE2\x80\x99\xE2\x80", "'\xE2\x80"},  // a cut-off sequence after a quote stays
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_text(c.in), c.want) << c.in;
}

// Valid UTF-8 comes back unchanged, a leading byte-order mark included. Otherwise every byte is
// taken as one Latin-1 character and re-encoded, so even the valid pair before the bad byte turns
// into two characters.
TEST(DecodeText, Utf8OrLatin1AsAWhole) {
  EXPECT_EQ(decode_text("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_text("\xEF\xBB\xBF"
                        "caf\xC3\xA9"),
            "\xEF\xBB\xBF"
            "caf\xC3\xA9");
  // One bad sequence switches the whole text to one character per byte.
  EXPECT_EQ(decode_text("\xC3\xA9\x80"), "\xC3\x83\xC2\xA9\xC2\x80");
  // A NUL byte is valid UTF-8 and passes through; the length-taking constructor is what keeps it
  // in the string.
  EXPECT_EQ(decode_text(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// Only the part after the last slash or backslash counts, and its extension is what follows the
// last dot, lower-cased. A leading dot, a trailing dot or no dot gives none, and a bad byte is
// replaced by the three-byte replacement character rather than dropped.
TEST(FileExt, LastComponentLowerCased) {
  const Case cases[] = {
      {"Report.PDF", "pdf"},
      {"archive.tar.gz", "gz"},
      {".bashrc", ""},
      {"README", ""},
      {"name.", ""},
      {"..", ""},
      {"dir.d\\notes", ""},
      {"dir/clip.MP4", "mp4"},
      {"a/b.c/d", ""},
      {"", ""},
      {"x.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"x.A\xFF", "a\xEF\xBF\xBD"},
      {"C:\\docs\\Scan.JPeG", "jpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_ext(c.in), c.want) << c.in;
}

// image_mime knows only the JPEG, PNG, GIF and WebP extensions and gives an empty string for
// anything else; a bare "png" has no dot and so no extension. media_mime maps flv to
// application/octet-stream.
TEST(Mime, ImageAndMediaTables) {
  const Case images[] = {
      {"photo.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"}, {"a.png", "image/png"}, {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},     {"scan.bmp", ""},        {"photo.heic", ""},     {"png", ""}};
  for (const auto& c : images) EXPECT_EQ(image_mime(c.in), c.want) << c.in;
  const Case media[] = {{"talk.OPUS", "audio/ogg"},   {"clip.flv", "application/octet-stream"},
                        {"a.mp3", "audio/mpeg"},      {"a.m4a", "audio/mp4"},
                        {"a.aif", "audio/aiff"},      {"a.m4v", "video/mp4"},
                        {"a.mov", "video/quicktime"}, {"a.3gp", "video/3gpp"},
                        {"a.wmv", "video/x-ms-wmv"},  {"a.webm", "video/webm"}};
  for (const auto& c : media) EXPECT_EQ(media_mime(c.in), c.want) << c.in;
}

// An image/, audio/ or video/ MIME type, in any case, decides first, even against the extension.
// Otherwise the extension picks the kind, and anything else is a document; a bare "image" without
// the slash does not count.
TEST(ItemKind, ExtensionThenMimeType) {
  struct K {
    const char* name;
    const char* mime;
    const char* want;
  };
  const K cases[] = {
      {"clip.mp4", "audio/mp4", "audio"},
      {"song.mp3", "image/png", "image"},
      {"x.bin", "VIDEO/MP4", "video"},
      {"x.bin", "image", "document"},
      {"notes", "", "document"},
      {"a.HEIC", "", "image"},
      {"a.tiff", "application/pdf", "image"},
      {"a.flac", "", "audio"},
      {"a.mkv", "", "video"},
      {"a.pdf", "application/pdf", "document"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_kind(c.name, c.mime), c.want) << c.name << " " << c.mime;
}

// Eight threads fetch the pattern at once and must all get the same object, so the accessor builds
// it once and hands out one shared instance. "footer" inside "site-footer" matches, while
// "footers" does not.
TEST(SharedPatterns, CompiledOnceAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<const Regex*> seen(8);
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = &BOILERPLATE_RE(); });
  for (auto& th : threads) th.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(BOILERPLATE_RE().search("site-footer"));
  EXPECT_TRUE(BOILERPLATE_RE().search("nav-main"));
  EXPECT_FALSE(BOILERPLATE_RE().search("footers"));
  // A run mixing spaces, a newline and a tab is one match and becomes a single space.
  EXPECT_EQ(SPACE_RE().replace_all("a \n\t b", " "), "a b");
}

}  // namespace
}  // namespace bc
