#include "extract/extract_text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "extract/pdf.hpp"
#include "platform/fs.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

constexpr const char* OLD_DOC = "Old .doc files are read roughly. Save as .docx for a clean read.";
constexpr const char* UNREAD = "This file type is not read for text; the AI sees only its name and size.";
constexpr const char* UNREADABLE = "The file could not be read.";

class ExtractText : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bc-extract-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `bytes` to a stored file (its own name is not the one extract_text is given).
  fs::path stored(std::string_view bytes) {
    fs::path p = dir_ / ("file" + std::to_string(n_++));
    EXPECT_TRUE(write_file(p, bytes).has_value());
    return p;
  }

  fs::path dir_;
  int n_ = 0;
};

TEST_F(ExtractText, PlainTextFamily) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"NOTES.TXT", "\xEF\xBB\xBF\xEF\xBB\xBF  Two  marks\t\tgone \n\n\n\nnext ", "Two marks gone\n\nnext"},
      {"latin.md", "caf\xE9 cr\xE8me", "caf\xC3\xA9 cr\xC3\xA8me"},
      {"data.json", "{\"a\": 1}", "{\"a\": 1}"},
      {"subs.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nHi", "WEBVTT\n\n00:01.000 --> 00:02.000\nHi"},
  };
  for (const Case& c : cases) {
    Extracted e = extract_text(stored(c.bytes), c.name);
    EXPECT_EQ(e.text, c.want) << c.name;
    EXPECT_EQ(e.pages, 0u);
    EXPECT_EQ(e.note, "") << c.name;
  }
}

TEST_F(ExtractText, HtmlGivesTheMainText) {
  const std::string pad(420, 'w');
  const std::string html =
      "<html><head><meta charset=\"utf-8\"><title>T</title></head><body><nav><p>menu</p></nav>"
      "<article><h2>Section</h2><p>Caf\xE9 " +
      pad + "</p><ul><li>one</li><li>two</li></ul></article><footer><p>foot</p></footer></body></html>";
  Extracted e = extract_text(stored(html), "page.HTML");
  // Not valid UTF-8: read byte per character whatever the declared character set.
  EXPECT_EQ(e.text, "## Section\nCaf\xC3\xA9 " + pad + "\n- one\n- two");
  EXPECT_EQ(e.note, "");
}

// `text` (at most U+FFFF) as UTF-16 with its byte-order mark.
std::string utf16(std::string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST_F(ExtractText, HtmlByteOrderMarksAndControlCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::string head = "<html><head><title>T</title></head><body><p>";
  const Case cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF" + head + "caf\xC3\xA9</p>", "caf\xC3\xA9"},
      // The mark decides: UTF-8, with U+FFFD for a bad byte, not Latin-1 throughout.
      {"UTF-8 mark, a bad byte", "\xEF\xBB\xBF" + head + "caf\xC3\xA9 \xE9</p>", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"UTF-16LE mark", utf16(head + "caf\xC3\xA9</p>", false), "caf\xC3\xA9"},
      {"UTF-16BE mark", utf16(head + "caf\xC3\xA9</p>", true), "caf\xC3\xA9"},
      // Read byte per character: 0x80-0x9F are the C1 controls, kept as characters.
      {"Latin-1 controls",
       head + "a\x80"
              "b\x9F"
              "c\x01"
              "d\xE9</p>",
       "a\xC2\x80"
       "b\xC2\x9F"
       "c\x01"
       "d\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_text(stored(c.bytes), "page.html").text, c.want);
  }
}

TEST_F(ExtractText, RtfControlWordsGoTextStays) {
  const std::string rtf =
      R"({\rtf1\ansi{\fonttbl{\f0\fswiss Helvetica;}}{\*\generator Riched20;}\pard\pardirnatural Hello \b bold\b0  world\par \u8217?s caf\'e9\par})";
  Extracted e = extract_text(stored(rtf), "letter.rtf");
  EXPECT_EQ(e.text, "Helvetica;\n\nirnatural Hello bold world\n ?s caf\\'e9");
  EXPECT_EQ(e.note, "");

  // Deeply nested groups are only braces to the reader.
  const std::string deep = std::string(100000, '{') + R"(\b deep {\*\x y} text)" + std::string(100000, '}');
  EXPECT_EQ(extract_text(stored(deep), "deep.rtf").text, "deep text");
  const std::string open_stars = std::string("{\\*") + std::string(1, 'a');
  std::string many;
  for (int i = 0; i < 30000; ++i) many += open_stars;
  EXPECT_EQ(extract_text(stored(many + "}"), "odd.rtf").text.size(), 30000 * 3 - 3u);
}

TEST_F(ExtractText, OldWordKeepsPrintableRuns) {
  const std::string doc = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") + "Hello world" +
                          std::string(4, '\0') + "Second run\x01x\x0B\x0C\x7F" + "end";
  Extracted e = extract_text(stored(doc), "old.doc");
  EXPECT_EQ(e.text, "Hello world\nSecond run x\nend");
  EXPECT_EQ(e.note, OLD_DOC);

  std::mt19937 rng(7);
  std::string junk(65536, '\0');
  for (char& c : junk) c = static_cast<char>(rng());
  e = extract_text(stored(junk), "junk.doc");
  EXPECT_EQ(e.note, OLD_DOC);
  for (char c : e.text) EXPECT_TRUE(c == '\n' || c == '\t' || c == '\r' || (c >= 32 && c <= 126)) << int(c);

  e = extract_text(stored(std::string(100, '\x01')), "empty.doc");
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(e.note, OLD_DOC);
}

TEST(DocTextSieve, ByteClasses) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string out = doc_text_sieve(all);
  ASSERT_EQ(out.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const bool kept = (b >= 32 && b <= 126) || b == 9 || b == 10 || b == 13;
    EXPECT_EQ(out[b], kept ? static_cast<char>(b) : ' ') << b;
  }
}

TEST_F(ExtractText, UnreadTypesAndUnreadableFiles) {
  for (const char* name : {"book.epub", "archive.zip", "README", "photo.png"}) {
    Extracted e = extract_text(stored("PK\x03\x04 some text"), name);
    EXPECT_EQ(e.text, "") << name;
    EXPECT_EQ(e.note, UNREAD) << name;
  }
  for (const char* name : {"gone.xyz", "gone.txt", "gone.pdf", "gone.doc"}) {
    Extracted e = extract_text(dir_ / "missing", name);
    EXPECT_EQ(e.text, "") << name;
    EXPECT_EQ(e.pages, 0u);
    EXPECT_EQ(e.note, UNREADABLE) << name;
  }
  EXPECT_EQ(extract_text(dir_, "folder.txt").note, UNREADABLE);
  // A file of a type no reader reads is not loaded at all: a pipe that nobody writes to
  // would hold a reader for good.
  const auto fifo = dir_ / "stream.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(extract_text(fifo, "stream.bin").note, UNREAD);
}

TEST_F(ExtractText, PdfAndOfficeGoToTheirReaders) {
  const std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Page >> endobj\n2 0 obj << /Type /Page >> endobj\n%%EOF";
  Extracted e = extract_text(stored(pdf), "Scan.PDF");
  Extracted direct = pdf_text(pdf);
  EXPECT_EQ(e.pages, pdf_page_count(pdf));
  EXPECT_EQ(e.pages, direct.pages);
  EXPECT_EQ(e.text, direct.text);
  EXPECT_EQ(e.note, direct.note);

  for (const char* name : {"report.DOCX", "sheet.xlsx", "slides.pptx", "text.odt"}) {
    e = extract_text(stored("not a zip archive"), name);
    EXPECT_EQ(e.text, "") << name;
    EXPECT_EQ(e.pages, 0u);
    EXPECT_EQ(e.note, "") << name;
  }
}

}  // namespace
}  // namespace bc
