#pragma once
// The reply of the PDF text helper (bramblecove-pdftext): the reply of
// extract/helper_process.hpp after the magic line below, one part for each page read, in
// page order.

#include <string_view>

#include "extract/helper_process.hpp"

namespace bc {

inline constexpr std::string_view PDF_FRAMES_MAGIC = "BCPDF1\n";

}  // namespace bc
