#include "extract/extract_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extract/html_reader.hpp"
#include "extract/office.hpp"
#include "extract/pdf.hpp"
#include "extract/text.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace bc {

namespace {

constexpr std::string_view UNREADABLE_NOTE = "The file could not be read.";
constexpr std::string_view OLD_DOC_NOTE = "Old .doc files are read roughly. Save as .docx for a clean read.";
constexpr std::string_view UNREAD_TYPE_NOTE =
    "This file type is not read for text; the AI sees only its name and size.";

bool ext_in(std::string_view ext, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set)
    if (e == ext) return true;
  return false;
}

// Whether read_file would get at the file, found without reading any of it.
bool openable_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  return fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string plain_text_of(std::string_view bytes) {
  // Valid UTF-8 is cleaned where it lies: decode_text would only copy it.
  if (is_valid_utf8(bytes)) return normalize_text(skip_bom(bytes));
  const std::string text = decode_text(bytes);
  return normalize_text(skip_bom(text));
}

std::string html_text_of(std::string_view bytes, std::string_view name) {
  std::string base = "file:///";
  base += name;
  // A byte-order mark decides the encoding, as it does in a browser (read_html drops the
  // U+FEFF it leaves); a UTF-16 file read byte per character would be all markup.
  std::string text = bytes.starts_with("\xEF\xBB\xBF") ? lossy_utf8(bytes)
                     : bytes.starts_with("\xFF\xFE")   ? decode_utf16(bytes, false)
                     : bytes.starts_with("\xFE\xFF")   ? decode_utf16(bytes, true)
                                                       : decode_text(bytes);
  return read_html(text, base).text;
}

// The reader's patterns are compiled on every call, as the shared ones of text.hpp are
// the only ones kept for the life of the process.
std::string rtf_text_of(std::string_view bytes) {
  std::string s = decode_text(bytes);
  s = Regex(R"(\\par[d]?)").replace_all(s, "\n");
  s = Regex(R"(\{\\\*[^{}]*\})").replace_all(s, "");
  s = Regex(R"(\\[a-zA-Z]+-?\d* ?)").replace_all(s, "");
  std::erase_if(s, [](char c) { return c == '{' || c == '}'; });
  return normalize_text(s);
}

std::string doc_text_sieve(std::string_view bytes) {
  std::string out(bytes.size(), ' ');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if ((b >= 32 && b <= 126) || b == '\t' || b == '\n' || b == '\r') out[i] = static_cast<char>(b);
  }
  return out;
}

std::string doc_text_of(std::string_view bytes) {
  return normalize_text(Regex(R"(\s{3,})").replace_all(doc_text_sieve(bytes), "\n"));
}

Extracted extract_text(const std::filesystem::path& path, std::string_view name) {
  const std::string ext = file_ext(name);
  Extracted out;
  // A type that no reader reads is never loaded: such a file may be of any size.
  if (!ext_in(ext, {"md", "txt", "csv", "tsv", "xml", "log", "srt", "vtt", "json", "markdown", "htm", "html",
                    "rtf", "doc", "pdf", "docx", "odt", "pptx", "xlsx"})) {
    out.note = openable_file(path) ? UNREAD_TYPE_NOTE : UNREADABLE_NOTE;
    return out;
  }
  auto bytes = read_file(path);
  if (!bytes) {
    out.note = UNREADABLE_NOTE;
    return out;
  }
  const std::string_view b = *bytes;
  if (ext_in(ext, {"md", "txt", "csv", "tsv", "xml", "log", "srt", "vtt", "json", "markdown"})) {
    out.text = plain_text_of(b);
  } else if (ext_in(ext, {"htm", "html"})) {
    out.text = html_text_of(b, name);
  } else if (ext == "rtf") {
    out.text = rtf_text_of(b);
  } else if (ext == "doc") {
    out.text = doc_text_of(b);
    out.note = OLD_DOC_NOTE;
  } else if (ext == "pdf") {
    return pdf_text(b);
  } else {
    out.text = office_text(b, ext);
  }
  return out;
}

}  // namespace bc
