#pragma once
// The reply of the PDF text helper (bramblecove-pdftext) on its standard output:
//
//   "BCPDF1\n"                          once
//   "P <n>\n" and then n bytes         for each page read, in page order
//   "E\n"                              once, after the last page: the reply is complete
//
// A reply without its end line (the helper crashed, was killed or cut off) counts as
// no reply at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

inline constexpr std::string_view PDF_FRAMES_MAGIC = "BCPDF1\n";
inline constexpr std::string_view PDF_FRAMES_END = "E\n";

// Appends one page's frame to `out`.
inline void append_pdf_page_frame(std::string& out, std::string_view page_text) {
  out.append("P ");
  out.append(std::to_string(page_text.size()));
  out.push_back('\n');
  out.append(page_text);
}

// The page texts of a complete reply; nullopt when `reply` is not exactly one.
std::optional<std::vector<std::string_view>> parse_pdf_frames(std::string_view reply);

}  // namespace bc
