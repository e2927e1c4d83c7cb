#include "extract/pdf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "extract/pdf_frames.hpp"
#include "extract/text.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "store/regex.hpp"
#include "store/unicode.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define BC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BC_ASAN 1
#endif
#endif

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
  UniqueFd fd(memfd_create("bramblecove-pdf", MFD_CLOEXEC));
  if (fd.get() < 0) {
    std::string tmpl = (temp_dir() / "bramblecove-pdf-XXXXXX").string();
    fd = UniqueFd(mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) return fd;
    unlink(tmpl.c_str());
  }
  if (!write_all(fd.get(), bytes) || lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return fd;
}

std::filesystem::path tool_path() {
  if (auto env = env_get("BRAMBLECOVE_PDFTEXT"); env && !env->empty()) return *env;
  if (auto dir = exe_dir()) return *dir / TOOL;
  return std::filesystem::path(TOOL);
}

}  // namespace

std::optional<std::vector<std::string_view>> parse_pdf_frames(std::string_view reply) {
  if (!reply.starts_with(PDF_FRAMES_MAGIC)) return std::nullopt;
  reply.remove_prefix(PDF_FRAMES_MAGIC.size());
  std::vector<std::string_view> pages;
  while (reply.starts_with("P ")) {
    reply.remove_prefix(2);
    std::size_t len = 0;
    const auto [end, ec] = std::from_chars(reply.data(), reply.data() + reply.size(), len);
    if (ec != std::errc() || end == reply.data() || end == reply.data() + reply.size() || *end != '\n')
      return std::nullopt;
    reply.remove_prefix(static_cast<std::size_t>(end - reply.data()) + 1);
    if (len > reply.size()) return std::nullopt;
    pages.push_back(reply.substr(0, len));
    reply.remove_prefix(len);
  }
  if (reply != PDF_FRAMES_END) return std::nullopt;
  return pages;
}

std::optional<std::string> run_pdf_text_tool(std::string_view bytes, const std::filesystem::path& tool,
                                             std::chrono::milliseconds timeout) {
  const UniqueFd input = anonymous_copy(bytes);
  if (input.get() < 0) return std::nullopt;
  ProcessSpec spec;
  spec.argv = {tool.string()};
  spec.capture_stdout = true;
  spec.stdout_limit = REPLY_LIMIT;
  spec.timeout = timeout;
  spec.pass_fds = {{input.get(), 0}};
  spec.cpu_limit_seconds = CPU_SECONDS;
#ifndef BC_ASAN
  // An address-sanitized helper reserves far more address space than this.
  spec.memory_limit_bytes = MEMORY_LIMIT;
#endif
  auto result = run_process(spec);
  if (!result || !result->success()) return std::nullopt;
  auto pages = parse_pdf_frames(result->out);
  if (!pages) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    if (i > 0) text.append("\n\n");
    text.append((*pages)[i]);
  }
  return text;
}

std::uint64_t pdf_page_count(std::string_view bytes) {
  const Regex page(R"(/Type\s*/Page[^s])");
  return page.count(lossy_utf8(bytes));
}

std::string pdf_note(std::size_t chars, std::uint64_t pages, std::size_t file_size) {
  const std::uint64_t limit = std::max<std::uint64_t>(200, pages > UINT64_MAX / 60 ? UINT64_MAX : 60 * pages);
  if (chars < limit && (file_size > 40'000 || pages >= 2)) return std::string(SCANNED_NOTE);
  return {};
}

Extracted pdf_text(std::string_view bytes) {
  Extracted out;
  out.pages = pdf_page_count(bytes);
  if (auto raw = run_pdf_text_tool(bytes, tool_path(), TIMEOUT)) out.text = normalize_text(lossy_utf8(*raw));
  out.note = pdf_note(count_chars(out.text), out.pages, bytes.size());
  return out;
}

}  // namespace bc
