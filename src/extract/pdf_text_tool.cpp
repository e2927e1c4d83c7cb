// bramblecove-pdftext: reads one PDF file on standard input and writes the text of its
// pages on standard output in the reply of extract/pdf_frames.hpp. Exits 0 only after
// a complete reply; any other exit status means the text could not be read.
//
// Runs as a child of the server with limits on time and memory, so that a file that
// crashes, hangs or exhausts the PDF library takes only this process with it.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <string>
#include <vector>

#include "extract/pdf_frames.hpp"
#include "platform/write_all.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The PDF library keeps global state to the end of the process; that is not a leak of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

// Pages after this much text are left out, so that the reply stays bounded.
constexpr std::size_t TEXT_LIMIT = 64u << 20;

void quiet(const std::string&, void*) {}

bool read_all(int fd, std::vector<char>& data) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data.insert(data.end(), buf, buf + n);
  }
}

int run() {
  poppler::set_debug_error_function(quiet, nullptr);
  std::vector<char> data;
  if (!read_all(0, data)) return 2;
  if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) return 2;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc || doc->is_locked()) return 3;

  std::string out(bc::PDF_FRAMES_MAGIC);
  std::size_t text_size = 0;
  const int pages = doc->pages();
  for (int i = 0; i < pages && text_size <= TEXT_LIMIT; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    std::string text;
    if (page) {
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      text.assign(utf8.begin(), utf8.end());
    }
    text_size += text.size();
    if (text_size > TEXT_LIMIT) break;
    bc::append_reply_part(out, text);
    if (out.size() >= (1u << 20)) {
      if (!bc::write_all(1, out).has_value()) return 4;
      out.clear();
    }
  }
  out.append(bc::HELPER_REPLY_END);
  return bc::write_all(1, out).has_value() ? 0 : 4;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (...) {
    return 5;
  }
}
