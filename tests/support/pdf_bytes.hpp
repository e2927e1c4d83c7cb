#pragma once
// Small, well-formed PDF files written as bytes, for tests and benchmarks that need a
// real PDF without a tool to make one.

#include <cstdio>
#include <string>
#include <vector>

namespace bc {

// A PDF of the given objects (object i+1 is objects[i]; object 1 must be the catalog),
// with a correct cross-reference table.
inline std::string pdf_from_objects(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// One page per text, drawn in Helvetica, one text line per '\n'. `padding` bytes go into
// an unused object to make the file larger.
inline std::string make_pdf(const std::vector<std::string>& pages, std::size_t padding = 0) {
  std::vector<std::string> objects;
  std::string kids;
  const std::size_t first_page = 4;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::size_t content = first_page + 2 * i + 1;
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(content) + " 0 R >>");
    std::string stream = "BT /F1 12 Tf 72 700 Td";
    for (std::size_t a = 0, b; a <= pages[i].size(); a = b + 1) {
      b = std::min(pages[i].find('\n', a), pages[i].size());
      stream += " (" + pages[i].substr(a, b - a) + ") Tj 0 -14 Td";
    }
    stream += " ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  if (padding > 0) {
    const std::string fill(padding, 'x');
    objects.push_back("<< /Length " + std::to_string(fill.size()) + " >>\nstream\n" + fill + "\nendstream");
  }
  return pdf_from_objects(objects);
}

}  // namespace bc
