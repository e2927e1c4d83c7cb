/*
 * Copies the PDF bytes into an anonymous file and runs the text helper on it under time, CPU and
 * memory limits, joining the page texts it sends back with blank lines before normalising them.
 * Independently of the helper, the page count comes from a pattern search over the raw bytes, and
 * the scanned-file note comes from that count, the character count and the file size, so both are
 * set even when the helper gives nothing.
 */
#include "extract/pdf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "extract/pdf_frames.hpp"
#include "extract/text.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

constexpr std::string_view TOOL = "bramblecove-pdftext";
constexpr std::string_view SCANNED_NOTE =
    "Little text could be read from this PDF (it may be scanned). When the AI summary runs it reads the "
    "PDF itself and stores what it can read.";

constexpr std::chrono::milliseconds TIMEOUT{60'000};
constexpr unsigned CPU_SECONDS = 60;
constexpr std::uint64_t MEMORY_LIMIT = 1ull << 30;
// The helper stops adding pages once it has 64 MiB of text; the frame lines of a file
// with very many pages need room too.
constexpr std::size_t REPLY_LIMIT = (64u << 20) + (16u << 20);

// An anonymous file holding `bytes`, positioned at its start; nothing is left on disk.
UniqueFd anonymous_copy(std::string_view bytes) {
  // memfd_create leaves nothing on disk; where it fails, a temporary file is created and unlinked
  // at once, so only the open descriptor keeps it alive.
  UniqueFd fd(memfd_create("bramblecove-pdf", MFD_CLOEXEC));
  if (fd.get() < 0) {
    std::string tmpl = (temp_dir() / "bramblecove-pdf-XXXXXX").string();
    fd = UniqueFd(mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) return fd;
    unlink(tmpl.c_str());
  }
  // The write leaves the offset at the end, so the helper would read nothing without the seek back
  // to 0; a failure in either gives an invalid descriptor.
  if (!write_all(fd.get(), bytes) || lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return fd;
}

}  // namespace

std::optional<std::string> run_pdf_text_tool(std::string_view bytes, const std::filesystem::path& tool,
                                             std::chrono::milliseconds timeout) {
  const UniqueFd input = anonymous_copy(bytes);
  auto pages = run_helper({.argv = {tool.string()},
                           .input_fd = input.get(),
                           .magic = PDF_FRAMES_MAGIC,
                           .reply_limit = REPLY_LIMIT,
                           .timeout = timeout,
                           .cpu_seconds = CPU_SECONDS,
                           .memory_limit_bytes = MEMORY_LIMIT});
  if (!pages) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    if (i > 0) text.append("\n\n");
    text.append((*pages)[i]);
  }
  return text;
}

std::uint64_t pdf_page_count(std::string_view bytes) {
  // The "[^s]" keeps "/Type /Pages" (the page tree nodes) from counting: "/Type/Page>>" matches,
  // "/Type/Pages" does not.
  const Regex page(R"(/Type\s*/Page[^s])");
  return page.count(lossy_utf8(bytes));
}

std::string pdf_note(std::size_t chars, std::uint64_t pages, std::size_t file_size) {
  // 60 characters per page with a floor of 200, and the multiplication saturates instead of
  // wrapping: 2 pages give 200, 10 pages give 600.
  const std::uint64_t limit = std::max<std::uint64_t>(200, pages > UINT64_MAX / 60 ? UINT64_MAX : 60 * pages);
  // A one-page file of 40,000 bytes or less never gets the note, however little text it gave.
  if (chars < limit && (file_size > 40'000 || pages >= 2)) return std::string(SCANNED_NOTE);
  return {};
}

Extracted pdf_text(std::string_view bytes) {
  Extracted out;
  out.pages = pdf_page_count(bytes);
  if (auto raw = run_pdf_text_tool(bytes, helper_path(TOOL, "BRAMBLECOVE_PDFTEXT"), TIMEOUT))
    out.text = normalize_text(lossy_utf8(*raw));
  // With no helper text the count is 0, so the note depends on the page count and size alone.
  out.note = pdf_note(count_chars(out.text), out.pages, bytes.size());
  return out;
}

}  // namespace bc
