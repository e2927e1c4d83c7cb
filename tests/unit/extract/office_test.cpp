/*
 * Tests text extraction from ZIP-based office documents built in memory with libzip: office_text
 * for docx, pptx, xlsx and odt, plus archive_entry_names, the slide and sheet name predicates,
 * part_number and character reference decoding. make_zip writes the entries to a temporary file,
 * reads the bytes back and deletes the file, so every test works on plain archive bytes. docx and
 * slide wrap text in the smallest part XML that extraction reads. The expected strings fix the
 * separators: newlines between paragraphs, spaces after cells, "## slideN" headings, and empty
 * text for any unreadable input.
 */
#include "extract/office.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>

#include "extract/html_entities.hpp"
#include "platform/fs.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// One archive member to be written by make_zip; the two flags choose the compression method and
// whether AES-256 encryption is applied.
struct Entry {
  std::string name;
  std::string data;
  bool stored = false;  // no compression, so the test can damage the bytes
  bool encrypted = false;
};

// A ZIP archive made by libzip, in central-directory order of `entries`.
std::string make_zip(const std::vector<Entry>& entries) {
  // The process id keeps concurrent test processes apart; within one process every call truncates
  // and reuses the same path.
  const fs::path path = fs::temp_directory_path() / ("bc-office-test-" + std::to_string(getpid()) + ".zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  if (za == nullptr) return {};
  for (const auto& e : entries) {
    // With freep 0 libzip does not own the buffer, and it reads the data only at zip_close, so
    // `entries` must stay alive until then.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << e.name;
    // The last argument is the compression level, given for both methods.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
    if (e.encrypted) {
      // An encrypted entry cannot be opened without its password, which is what
      // archive_entry_names is tested to leave out.
      EXPECT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret"), 0);
    }
  }
  EXPECT_EQ(zip_close(za), 0);
  // If the file cannot be read back, an empty string is returned, which office_text treats as
  // unreadable input.
  auto bytes = read_file(path);
  fs::remove(path);
  return bytes ? *bytes : std::string();
}

// A minimal Word package: a content-types part and word/document.xml with an XML declaration, with
// `body` placed inside w:body.
std::string docx(const std::string& body) {
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                         "<w:document><w:body>" +
                                             body + "</w:body></w:document>"}});
}

// Uses the pptx shape and run nesting so the text lands in an a:t element.
std::string slide(const std::string& text) {
  return "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

TEST(OfficeText, WordParagraphsTablesTabsAndBreaks) {
  const std::string body =
      "<w:p><w:r><w:t>First paragraph</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
      "<w:r><w:t>Name</w:t><w:tab/><w:t>Value</w:t><w:br/><w:t>next</w:t><w:br w:type=\"page\"/>"
      "<w:t>after</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B1</w:t></w:r></"
      "w:p></w:tc></w:tr>"
      "<w:tr><w:tc><w:p><w:r><w:t>A2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  // The tab-stop list in w:pPr adds no text, w:tab becomes a space, and both plain and page breaks
  // become newlines; each table cell ends a line and a row boundary adds an empty line, giving
  // "B1\n\nA2".
  EXPECT_EQ(office_text(docx(body), "docx"), "First paragraph\nName Value\nnext\nafter\nA1\nB1\n\nA2");
}

TEST(OfficeText, CharacterReferencesAreDecodedAfterTheTagsAreGone) {
  const std::string body =
      "<w:p><w:r><w:t>&lt;b&gt;bold&lt;/b&gt; &amp;amp; caf&#233; &#x263A; &eacute;&copy; "
      "&quot;q&quot;</w:t></w:r></w:p>";
  // Decoding runs once, after tags are removed: "&lt;b&gt;" becomes literal "<b>" and is not
  // parsed as a tag, and "&amp;amp;" yields "&amp;" rather than "&".
  EXPECT_EQ(office_text(docx(body), "docx"), "<b>bold</b> &amp; caf\u00e9 \u263a \u00e9\u00a9 \"q\"");
}

TEST(OfficeText, SlidesInNumberOrderUnderTheirHeadings) {
  const std::string pptx = make_zip({
      {"ppt/slides/slide10.xml", slide("Ten")},
      {"ppt/slideLayouts/slideLayout1.xml", slide("Layout")},
      {"ppt/slides/slide2.xml", slide("Two &amp; more")},
      {"ppt/slideMasters/slideMaster1.xml", slide("Master")},
      {"ppt/notesSlides/notesSlide1.xml", slide("Notes")},
      {"ppt/slides/slide3.xml", slide("Bad \xff bytes")},
      {"ppt/slides/slide1.xml", slide("One")},
      {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
  });
  // Slides sort by number, so slide10 comes after slide2; layouts, masters, notes and rels parts
  // give no text, and slide3, whose bytes are not UTF-8, is dropped along with its heading.
  EXPECT_EQ(office_text(pptx, "pptx"), "## slide1\nOne\n\n## slide2\nTwo & more\n\n## slide10\nTen");
}

TEST(OfficeText, SheetsAndSharedStringsInArchiveOrder) {
  const std::string sheet =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c></row></sheetData></worksheet>";
  const std::string strings = "<sst><si><t>Hello</t></si><si><t>World</t></si></sst>";
  const std::string xlsx = make_zip({
      {"xl/workbook.xml", "<workbook>Book</workbook>"},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/sharedStrings.xml", strings},
      {"xl/worksheets/sheet2.xml", "<row><c><v>7</v></c></row>"},
      {"xl/worksheets/_rels/sheet1.xml.rels", "<r>rels</r>"},
  });
  // Parts come out in archive order (sheet1, sharedStrings, sheet2) joined by newlines; every cell
  // value is followed by a space, shared-string indices stay as the raw 0 and 1, and row ends add
  // nothing.
  EXPECT_EQ(office_text(xlsx, "xlsx"), "0 42 1 \nHello World \n7");
}

TEST(OfficeText, OdtHeadingsRunIntoTheFollowingText) {
  const std::string odt = make_zip({
      {"mimetype", "application/vnd.oasis.opendocument.text", true},
      {"content.xml",
       "<office:text><text:h>Heading</text:h><text:p>Body<text:line-break/>next</text:p>"
       "<text:p>Last</text:p></office:text>"},
  });
  // A text:h heading ends with no line break, so it runs into the next paragraph; text:line-break
  // and the end of each text:p give newlines.
  EXPECT_EQ(office_text(odt, "odt"), "HeadingBody\nnext\nLast");
}

// Programs that write the parts with a byte-order mark put it before the XML declaration:
// it says how the part is encoded and is no text of the document.
TEST(OfficeText, AByteOrderMarkOpeningAPartIsNoText) {
  // The UTF-8 byte-order mark.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string decl = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  const struct {
    const char* ext;
    std::string archive;
    std::string text;
  } cases[] = {
      {"docx",
       make_zip({{"word/document.xml", bom + decl + "<w:document><w:body><w:p><w:r><w:t>Word</w:t></w:r></w:p>"
                                                     "</w:body></w:document>"}}),
       "Word"},
      {"odt", make_zip({{"content.xml", bom + decl + "<office:text><text:p>Odt</text:p></office:text>"}}), "Odt"},
      {"pptx",
       make_zip({{"ppt/slides/slide1.xml", bom + decl + slide("One")}, {"ppt/slides/slide2.xml", bom + slide("Two")}}),
       "## slide1\nOne\n\n## slide2\nTwo"},
      {"xlsx",
       make_zip({{"xl/worksheets/sheet1.xml", bom + decl + "<row><c><v>7</v></c></row>"},
                 {"xl/sharedStrings.xml", bom + decl + "<sst><si><t>Hi</t></si></sst>"}}),
       "7 \nHi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    // The pptx case also covers slide2, where the mark is followed directly by markup with no XML
    // declaration.
    EXPECT_EQ(office_text(c.archive, c.ext), c.text);
  }
}

// The internal subset's entity definitions give no text and are not expanded; only the standard
// references in the body are decoded.
TEST(OfficeText, ADocumentTypeDeclarationIsNoText) {
  const std::string decl = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  const std::string word =
      "<w:document><w:body><w:p><w:r><w:t>Body &amp; text</w:t></w:r></w:p></w:body></w:document>";
  const struct {
    const char* ext;
    const char* entry;
    std::string xml;
    const char* text;
  } cases[] = {
      {"docx", "word/document.xml", decl + "<!DOCTYPE w:document [\n<!ENTITY e \"a\">\n]>" + word,
       "Body & text"},
      // '>', ']' and quotes inside entity values, comments and processing instructions.
      {"docx", "word/document.xml",
       decl +
           "<!DOCTYPE w:document [ <!ENTITY gt \"x > y ]> z\"> <!ENTITY q '\"'> <!-- a > b ]> c -->"
           "<?pi ]> ?> <!ATTLIST w:t a CDATA \"]>\"> ] >" +
           word,
       "Body & text"},
      {"docx", "word/document.xml",
       decl +
           "<!-- made here --><!DOCTYPE w:document PUBLIC \"-//x>y//EN\" 'a]>.dtd' [<!ELEMENT w:t ANY>]>" +
           word,
       "Body & text"},
      {"docx", "word/document.xml", "\xEF\xBB\xBF<!DOCTYPE w:document SYSTEM \"a>b.dtd\">" + word,
       "Body & text"},
      {"odt", "content.xml",
       decl + "<!DOCTYPE office:document-content [<!ENTITY x \"<text:p>no</text:p>\">]>"
              "<office:text><text:p>Odt</text:p></office:text>",
       "Odt"},
      // A declaration that never ends is read by the tag rules alone, as before.
      {"docx", "word/document.xml", decl + "<!DOCTYPE w:document [<!ENTITY e \"a\">" + word, "Body & text"},
      {"docx", "word/document.xml", decl + "<!DOCTYPE w:document [<!-- open" + word, "Body & text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // Each case is a one-entry archive holding just the part that its extension reads.
    EXPECT_EQ(office_text(make_zip({{c.entry, c.xml}}), c.ext), c.text);
  }
}

TEST(OfficeText, UnreadableInputsGiveEmptyText) {
  // Stored, so the plain text appears in the archive bytes and can be found and altered.
  std::string damaged = make_zip({{"word/document.xml", "<w:p>Checksum guarded text</w:p>", true}});
  const std::size_t at = damaged.find("Checksum");
  ASSERT_NE(at, std::string::npos);
  damaged[at] = 'X';  // the stored data no longer matches its CRC-32
  struct Case {
    std::string name;
    std::string bytes;
    std::string ext;
  } cases[] = {
      {"not a ZIP", "plain text, not an archive", "docx"},
      {"empty", "", "docx"},
      {"truncated archive", docx("<w:p>cut</w:p>").substr(0, 60), "docx"},
      {"docx without its body part", make_zip({{"word/other.xml", "<w:p>x</w:p>"}}), "docx"},
      {"checksum mismatch", damaged, "docx"},
      {"body not UTF-8", make_zip({{"content.xml", "<text:p>caf\xe9</text:p>"}}), "odt"},
  };
  for (const auto& c : cases) EXPECT_EQ(office_text(c.bytes, c.ext), "") << c.name;
}

TEST(OfficeText, DamagedEntryThatIsNotReadLeavesTheBody) {
  // The first entry's local header is broken (signature, or a name that differs from
  // the central directory's); only that entry is unreadable, not the archive.
  const std::string good =
      make_zip({{"docProps/app.xml", "<x>app</x>", true}, {"word/document.xml", "<w:p>Body</w:p>"}});
  ASSERT_TRUE(good.starts_with("PK\x03\x04"));
  std::string bad_signature = good;
  // Turns the local header signature "PK\x03\x04" into "PKX\x04".
  bad_signature[2] = 'X';
  std::string other_name = good;
  other_name[other_name.find("docProps/app.xml")] = 'D';
  for (const std::string& bytes : {good, bad_signature, other_name})
    EXPECT_EQ(office_text(bytes, "docx"), "Body");
}

TEST(OfficeText, OversizedEntryIsSkippedWithoutReadingIt) {
  // 300 MiB that deflate to well under a megabyte: without a cap this would all be read.
  const std::string bomb(300u << 20, 'a');
  const std::string xlsx = make_zip({
      {"xl/worksheets/sheet1.xml", bomb},
      {"xl/sharedStrings.xml", "<sst><si><t>Kept</t></si></sst>"},
  });
  // The archive stays small while the entry's uncompressed size exceeds the cap, so only the sheet
  // is skipped and the shared strings part is still read.
  ASSERT_LT(xlsx.size(), 4u << 20);
  EXPECT_EQ(office_text(xlsx, "xlsx"), "Kept");
}

TEST(ArchiveEntryNames, CentralDirectoryOrderWithoutUnopenableEntries) {
  const std::string bytes = make_zip({
      {"b.xml", "b"},
      {"secret.xml", "hidden", false, true},
      {"a.xml", "a"},
  });
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  ASSERT_NE(src, nullptr);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  ASSERT_NE(za, nullptr);
  // The encrypted entry is omitted, and the rest keep central-directory order, b.xml before a.xml.
  EXPECT_EQ(archive_entry_names(za), (std::vector<std::string>{"b.xml", "a.xml"}));
  zip_discard(za);
  zip_error_fini(&error);
}

// is_slide_entry and is_sheet_entry need the exact lowercase prefix, at least one digit and a
// final ".xml" (sharedStrings.xml also counts as a sheet), whereas part_number reads the first run
// of ASCII digits anywhere in the name, accepts leading zeros, and gives 0 when there is none or
// when the value exceeds 4294967295.
TEST(OfficeEntries, SlideSheetAndPartNumber) {
  struct Case {
    std::string name;
    bool slide;
    bool sheet;
    std::uint32_t number;
  } cases[] = {
      {"ppt/slides/slide1.xml", true, false, 1},
      {"ppt/slides/slide10.xml", true, false, 10},
      {"ppt/slides/slide.xml", false, false, 0},
      {"ppt/slides/Slide2.xml", false, false, 2},
      {"ppt/slides/slide2.xml.rels", false, false, 2},
      {"xppt/slides/slide2.xml", false, false, 2},
      {"ppt/slideLayouts/slideLayout3.xml", false, false, 3},
      {"xl/sharedStrings.xml", false, true, 0},
      {"xl/worksheets/sheet12.xml", false, true, 12},
      {"xl/worksheets/sheet.xml", false, false, 0},
      {"xl/worksheets/sheet1.xml.rels", false, false, 1},
      {"a12b34", false, false, 12},
      {"slide007", false, false, 7},
      {"x4294967295", false, false, 4294967295u},
      {"x4294967296", false, false, 0},
      {"slide\u0663.xml", false, false, 0},  // ARABIC-INDIC DIGIT THREE
      {"", false, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_slide_entry(c.name), c.slide) << c.name;
    EXPECT_EQ(is_sheet_entry(c.name), c.sheet) << c.name;
    EXPECT_EQ(part_number(c.name), c.number) << c.name;
  }
}

// Numeric references work without a semicolon; 0, surrogates, values above 0x10FFFF and overflow
// all give U+FFFD; 128 maps to the euro sign while 0x9D stays; legacy names such as &copy, &not
// and &amp match without a semicolon as prefixes; some names expand to two code points; unknown or
// empty references stay as written.
TEST(CharRefs, DecodesAsTheHtmlStandardDoesInText) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"&lt;p&gt; &amp;lt;", "<p> &lt;"},
      {"&#65;&#x42;&#X43;&#68", "ABCD"},
      {"&#0; &#x110000; &#xD800; &#99999999999;", "\ufffd \ufffd \ufffd \ufffd"},
      {"&#128;&#x9D;", "\u20ac\u009d"},
      {"&copy 2024 &notit; &ampx", "\u00a9 2024 \u00acit; &x"},
      {"&NotEqualTilde; &fjlig;", "\u2242\u0338 fj"},
      {"&unknown; & x &#; &#x; &", "&unknown; & x &#; &#x; &"},
      {"caf\u00e9 &eacute;", "caf\u00e9 \u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_char_refs(c.in), c.out) << c.in;
  // The name passed in includes its semicolon; an unknown name gives std::nullopt.
  EXPECT_EQ(html_named_reference("amp;"), "&");
  EXPECT_EQ(html_named_reference("nosuch;"), std::nullopt);
}

}  // namespace
}  // namespace bc
