/*
 * Tests PDF text extraction: counting pages by scanning the raw bytes, choosing the scanned-PDF
 * note, the full pdf_text path through the helper program, and the reply framing the helper's
 * output must follow. The PdfTest fixture points BRAMBLECOVE_PDFTEXT at the built helper once per
 * suite, so every TEST_F that calls pdf_text runs the real tool. run_pdf_text_tool is also driven
 * with shell scripts written into a per-process temporary directory, which is removed after each
 * test. A helper reply is a BCPDF1 line, then a "P <length>" header followed by exactly that many
 * bytes for each page, then a closing "E" line; the parse cases at the end show which deviations
 * make the whole reply unusable.
 */
#include "extract/pdf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "extract/pdf_frames.hpp"
#include "support/sanitizer.hpp"
#include "text/unicode.hpp"
#include "support/pdf_bytes.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exact text pdf_note returns when a PDF yields too little text for its pages or size; the
// tests compare against it byte for byte.
constexpr std::string_view NOTE =
    "Little text could be read from this PDF (it may be scanned). When the AI summary runs it reads the "
    "PDF itself and stores what it can read.";

class PdfTest : public ::testing::Test {
 protected:
  // Runs once, before any test of the suite, and stops setup with a failure naming the path if the
  // helper target has not been built.
  static void SetUpTestSuite() {
    const fs::path tool = fs::path(BC_BINARY_DIR) / "bramblecove-pdftext";
    ASSERT_TRUE(fs::exists(tool)) << "build the bramblecove-pdftext target first: " << tool;
    // The overwrite flag 1 replaces any value already in the environment, so the freshly built
    // binary is used even when the variable was set outside the test.
    setenv("BRAMBLECOVE_PDFTEXT", tool.c_str(), 1);
  }

  // A shell script standing in for the helper program.
  fs::path fake_tool(const std::string& name, const std::string& body) {
    // The process id in the directory name keeps parallel test processes from sharing scripts;
    // TearDown removes the same path.
    const fs::path dir = fs::temp_directory_path() / ("bc-pdf-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path p = dir / name;
    // The temporary ofstream is flushed and closed at the end of this statement, before chmod
    // runs.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // The execute bits let the runner start the script directly through its #! line.
    chmod(p.c_str(), 0755);
    return p;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a missing directory, left by a test that never called
    // fake_tool, from throwing.
    fs::remove_all(fs::temp_directory_path() / ("bc-pdf-test-" + std::to_string(getpid())), ec);
  }
};

// A match is "/Type" and "/Page" with any amount of whitespace, newlines included, or none between
// them. "/Pages" tree nodes are not counted, but "/PageLabels" is; these cases pin that matching
// as it stands.
TEST(PdfPageCount, CountsPageObjectsNotPageTreeNodes) {
  struct Case {
    std::string bytes;
    std::uint64_t pages;
  } cases[] = {
      {"1 0 obj << /Type /Page /Parent 2 0 R >>", 1},
      {"<< /Type/Page>> << /Type  /Page\n>>", 2},
      {"<< /Type\n/Page >>", 1},
      {"<< /Type /Pages /Kids [] >>", 0},
      {"<< /Type /Page", 0},                            // the pattern needs one character after "Page"
      {"<< /Type/Page\xff\xfe /Type /Page\x80 >>", 2},  // invalid UTF-8 does not hide a page
      {"/Type /PageLabels", 1},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_page_count(c.bytes), c.pages) << c.bytes;
}

// The pairs pin the boundaries. 199 characters over 2 pages gets the note and 200 doesn't; 599
// over 10 pages gets it and 600 doesn't. With one page or none, the file must also be over 40,000
// bytes (40,001 does, 40,000 doesn't), so 0 characters in a one-page 30,000-byte file gets
// nothing.
TEST(PdfNote, DependsOnCharactersPagesAndSize) {
  struct Case {
    std::size_t chars;
    std::uint64_t pages;
    std::size_t size;
    bool note;
  } cases[] = {
      {0, 1, 30'000, false},   {150, 1, 50'000, true}, {200, 1, 50'000, false}, {599, 10, 1'000, true},
      {600, 10, 1'000, false}, {199, 2, 1'000, true},  {200, 2, 1'000, false},  {199, 0, 40'001, true},
      {199, 0, 40'000, false}, {0, 0, 0, false},
  };
  for (const auto& c : cases) {
    // No note is an empty string, not an absent value.
    EXPECT_EQ(pdf_note(c.chars, c.pages, c.size), c.note ? std::string(NOTE) : std::string())
        << c.chars << " chars, " << c.pages << " pages, " << c.size << " bytes";
  }
}

// make_pdf writes one page per string, and pdf_text joins the pages' text with one blank line
// between them, in page order.
TEST_F(PdfTest, ReadsEveryPageInOrder) {
  const std::string pdf = make_pdf({"Alpha first page", "Beta second page", "Gamma third page"});
  const Extracted e = pdf_text(pdf);
  EXPECT_EQ(e.pages, 3u);
  EXPECT_EQ(e.text, "Alpha first page\n\nBeta second page\n\nGamma third page");
  EXPECT_EQ(e.note, NOTE);  // 50 characters over three pages
}

// Six threads extract at once, and each writes only its own slot of texts, so a result that
// crossed over to another call's document shows up as a mismatch.
TEST_F(PdfTest, ConcurrentCallsKeepTheirOwnDocuments) {
  std::vector<std::string> pdfs;
  for (int i = 0; i < 6; ++i) pdfs.push_back(make_pdf({"Document number " + std::to_string(i)}));
  // Sized before any thread starts, so no write into a slot can reallocate the vector under
  // another thread.
  std::vector<std::string> texts(pdfs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < pdfs.size(); ++i)
    threads.emplace_back([&, i] { texts[i] = pdf_text(pdfs[i]).text; });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < pdfs.size(); ++i) EXPECT_EQ(texts[i], "Document number " + std::to_string(i));
}

TEST_F(PdfTest, EnoughTextLeavesNoNote) {
  const std::string line(50, 'w');
  const std::string words = line + "\n" + line + "\n" + line + "\n" + line;  // 203 characters
  // The file is over 40,000 bytes, so only the 203 characters, at or above the 200 a single page
  // needs, keep the note away.
  const Extracted e = pdf_text(make_pdf({words}, 45'000));
  EXPECT_EQ(e.text, words);
  EXPECT_EQ(e.pages, 1u);
  EXPECT_EQ(e.note, "");
  // The same file with less text is over 40,000 bytes and gets the note.
  EXPECT_EQ(pdf_text(make_pdf({"short"}, 45'000)).note, NOTE);
}

// Each broken input must give empty text within 20 seconds. The page count still falls back to the
// raw-byte scan, so pdf_text reports what pdf_page_count finds in the same bytes. The "cut before
// the page" case ends just before object 4.
TEST_F(PdfTest, DamagedOrHostileFilesGiveEmptyText) {
  const std::string good = make_pdf({"Readable page"});
  std::string cyclic_tree = make_pdf({"Lost page"});
  // The page tree's only kid is the tree itself.
  const std::size_t kids = cyclic_tree.find("/Kids [4 0 R ]");
  ASSERT_NE(kids, std::string::npos);
  // Both strings are 14 bytes long, so every later byte offset, and with it the cross-reference
  // table, stays where it was.
  cyclic_tree.replace(kids, 14, "/Kids [2 0 R ]");
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"not a PDF", "hello, this is plain text"},
      {"header only", "%PDF-1.4\n"},
      {"cut before the page", good.substr(0, good.find("4 0 obj"))},
      {"cyclic page tree", cyclic_tree},
      {"binary noise", std::string("%PDF-1.7\n\x00\xff\x01\xfe", 13) + std::string(5000, '\x9c')},
  };
  // The binary-noise input is built with an explicit length of 13 so that its NUL byte is kept.
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Extracted e = pdf_text(c.bytes);
    EXPECT_EQ(e.text, "") << c.name;
    EXPECT_EQ(e.pages, pdf_page_count(c.bytes)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
  }
}

TEST_F(PdfTest, CyclicCrossReferenceChainStillEnds) {
  std::string pdf = make_pdf({"Chained page"});
  // The trailer's /Prev points at the table it belongs to, so the chain never ends.
  const std::size_t startxref = pdf.rfind("startxref\n");
  // 10 is the length of "startxref\n", so the substring starts at the first digit of the offset.
  const std::string xref_offset = pdf.substr(startxref + 10, pdf.find('\n', startxref + 10) - startxref - 10);
  const std::size_t root = pdf.find("/Root 1 0 R");
  // The first "/Root 1 0 R" is the trailer's. The added /Prev sends the reader back to the same
  // table, and the expected text shows that the walk still stops and the page is read.
  pdf.insert(root, "/Prev " + xref_offset + " ");
  const Extracted e = pdf_text(pdf);
  EXPECT_EQ(e.text, "Chained page");
  EXPECT_EQ(e.pages, 1u);
}

// The bytes have no PDF structure, so the text is empty. The raw scan still finds two pages, and
// the padding puts the file over 40,000 bytes, which brings the note with zero characters.
TEST_F(PdfTest, LargeDamagedFileKeepsCountAndNote) {
  std::string bytes = "%PDF-1.4\n<< /Type /Page >>\n<< /Type /Page >>\n";
  bytes += std::string(41'000, 'z');
  const Extracted e = pdf_text(bytes);
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(e.pages, 2u);
  EXPECT_EQ(e.note, NOTE);
}

TEST_F(PdfTest, HelperFailuresAreContained) {
  // Two pages of 3 bytes each, "one" and "two"; each header counts exactly the bytes that follow
  // it, so the next "P" starts right after them.
  const std::string good_reply = "printf 'BCPDF1\\nP 3\\noneP 3\\ntwoE\\n'";
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> text;
  } cases[] = {
      {"complete reply", "cat >/dev/null; " + good_reply, "one\n\ntwo"},
      {"never ends", "exec sleep 30", std::nullopt},
      {"crashes after writing", good_reply + "; kill -SEGV $$", std::nullopt},
      {"fails", good_reply + "; exit 1", std::nullopt},
      {"no end line", "printf 'BCPDF1\\nP 3\\none'", std::nullopt},
      {"wrong length", "printf 'BCPDF1\\nP 9\\none\\nE\\n'", std::nullopt},
      {"nothing", "exit 0", std::nullopt},
  };
  // Only a complete reply from a process that exits cleanly gives text, with the pages joined by a
  // blank line. A timeout, a signal, a non-zero exit or a broken frame each gives nullopt, even
  // when a good reply was written first.
  for (const auto& c : cases) {
    const fs::path tool = fake_tool("tool", c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_pdf_text_tool("%PDF-1.4", tool, 1500ms), c.text) << c.name;
    // exec makes the sleep the helper process itself. Returning in under 10 seconds shows that the
    // 1.5-second limit ended the call, not the 30-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
  // A helper path that does not exist gives nullopt; an exception would fail this expectation.
  EXPECT_EQ(run_pdf_text_tool("%PDF-1.4", "/nonexistent/bramblecove-pdftext", 1500ms), std::nullopt);
}

// The input holds a NUL and a high byte, so the check covers passing it on whole and reading the
// reply as bytes rather than as a C string.
TEST_F(PdfTest, HelperGetsTheBytesOnStandardInput) {
  const std::string bytes = std::string("%PDF\0binary\xff", 12);
  // The script answers the bytes it received as one page.
  const fs::path tool = fake_tool("echo", "printf 'BCPDF1\\nP 12\\n'; cat; printf 'E\\n'");
  EXPECT_EQ(run_pdf_text_tool(bytes, tool, 5000ms), bytes);
}

using testing::ADDRESS_SANITIZER;

// ulimit -t and -v report what the runner set before starting the script: 60 CPU seconds and
// 1,048,576 KiB, which is 1 GiB, of address space. ${#v} is the answer's byte length, so the frame
// header matches what follows.
TEST_F(PdfTest, HelperRunsUnderCpuAndMemoryLimits) {
  // The script answers its own limits: CPU seconds and address space in KiB.
  const fs::path tool =
      fake_tool("limits", R"sh(v="$(ulimit -t) $(ulimit -v)"; printf 'BCPDF1\nP %d\n%sE\n' ${#v} "$v")sh");
  // A sanitized helper needs more address space than the limit allows, so it goes without.
  EXPECT_EQ(run_pdf_text_tool("%PDF", tool, 5000ms), ADDRESS_SANITIZER ? "60 unlimited" : "60 1048576");
}

// A length header is taken literally, so in the third case the 4 bytes "P 2\n" are page text, not
// a header. An empty page and a reply with no pages are valid. A non-number, an overflowing
// length, bytes after E, a missing magic line or an unfinished page make the whole reply nullopt.
TEST(PdfFrames, ParsesOnlyCompleteReplies) {
  struct Case {
    std::string reply;
    std::optional<std::vector<std::string_view>> pages;
  } cases[] = {
      {"BCPDF1\nE\n", std::vector<std::string_view>{}},
      {"BCPDF1\nP 0\nP 2\nabE\n", std::vector<std::string_view>{"", "ab"}},
      {"BCPDF1\nP 4\nP 2\nE\n", std::vector<std::string_view>{"P 2\n"}},
      {"BCPDF1\nP 2\nab", std::nullopt},
      {"BCPDF1\nP 2\nabE\nextra", std::nullopt},
      {"BCPDF1\nP x\nE\n", std::nullopt},
      {"BCPDF1\nP 99999999999999999999999\nE\n", std::nullopt},
      {"P 2\nabE\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_helper_reply(c.reply, PDF_FRAMES_MAGIC), c.pages) << c.reply;
}

}  // namespace
}  // namespace bc
