#include "extract/office.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "extract/html_entities.hpp"
#include "extract/text.hpp"
#include "platform/utf8.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

// A ZIP bomb must not exhaust memory or time: one entry is read up to ENTRY_CAP
// uncompressed bytes, and one document decompresses at most TOTAL_CAP bytes in all,
// counting the entries that were given up on.
constexpr zip_uint64_t ENTRY_CAP = 256ull << 20;
constexpr zip_uint64_t TOTAL_CAP = 512ull << 20;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads entry `index` whole, checking its CRC-32 (libzip reports a mismatch when the
// data ends). nullopt on any failure or when a cap would be passed; `budget` shrinks by
// what was decompressed either way.
std::optional<std::string> read_entry(zip_t* archive, zip_uint64_t index, zip_uint64_t& budget) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return std::nullopt;
  const zip_uint64_t cap = std::min(ENTRY_CAP, budget);
  if ((st.valid & ZIP_STAT_SIZE) && st.size > cap) return std::nullopt;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::nullopt;
  std::string data;
  if (st.valid & ZIP_STAT_SIZE) data.reserve(static_cast<std::size_t>(st.size));
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const auto got = static_cast<zip_uint64_t>(n);
    budget -= std::min(budget, got);
    if (data.size() + got > cap) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(got));
  }
  return data;
}

// Where the document type declaration in the prolog of `xml` begins, and one past its
// end; nullopt when the prolog has none or it does not end. Its internal subset is no
// text, but the tag rule would stop at the first '>' inside it (an entity value, a
// comment, each declaration's end) and leave the rest. Quoted literals, comments and
// processing instructions may hold '>', ']' and quotes; each is passed over with one
// search forward, so the scan reads each byte once.
std::optional<std::pair<std::size_t, std::size_t>> doctype_extent(std::string_view xml) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto at = [&](std::size_t i, std::string_view s) { return xml.substr(i).starts_with(s); };
  constexpr std::size_t none = std::string_view::npos;
  // One past the end of the construct opened at `i` that `close` ends; npos when none.
  auto past = [&](std::size_t i, std::size_t open, std::string_view close) {
    const std::size_t end = xml.find(close, i + open);
    return end == none ? none : end + close.size();
  };
  std::size_t i = 0;
  for (;;) {  // the XML declaration, processing instructions, comments and white space
    while (i < xml.size() && is_space(xml[i])) ++i;
    if (at(i, "<?"))
      i = past(i, 2, "?>");
    else if (at(i, "<!--"))
      i = past(i, 4, "-->");
    else
      break;
    if (i == none) return std::nullopt;
  }
  if (!at(i, "<!DOCTYPE")) return std::nullopt;
  const std::size_t begin = i;
  bool subset = false;
  for (i += 9; i < xml.size();) {
    const char c = xml[i];
    if (c == '"' || c == '\'') {
      i = past(i, 1, std::string_view(&c, 1));
    } else if (subset && at(i, "<!--")) {
      i = past(i, 4, "-->");
    } else if (subset && at(i, "<?")) {
      i = past(i, 2, "?>");
    } else if (!subset && c == '[') {
      subset = true;
      ++i;
    } else if (subset && c == ']') {
      ++i;
      while (i < xml.size() && is_space(xml[i])) ++i;
      if (i == xml.size() || xml[i] != '>') return std::nullopt;
      return std::pair{begin, i + 1};
    } else if (!subset && c == '>') {
      return std::pair{begin, i + 1};
    } else {
      ++i;
    }
    if (i == none) return std::nullopt;
  }
  return std::nullopt;
}

std::string_view file_stem(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

// The patterns are compiled on each call of the public functions, and once per document
// inside office_text.
Regex slide_re() { return Regex(R"(^ppt/slides/slide\d+\.xml$)"); }
Regex sheet_re() { return Regex(R"(^xl/worksheets/sheet\d+\.xml$)"); }
Regex digits_re() { return Regex(R"(\d+)"); }

bool is_sheet_entry_with(const Regex& sheet, std::string_view name) {
  return name == "xl/sharedStrings.xml" || sheet.search(name);
}

std::uint32_t part_number_with(const Regex& digits_pattern, std::string_view name) {
  const auto m = digits_pattern.find(name);
  if (!m) return 0;
  const std::string_view digits = m->str(name);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace

std::vector<std::string> archive_entry_names(zip_t* archive) {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive, index, 0);
    if (name == nullptr) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
    if (!file) continue;
    names.emplace_back(name);
  }
  return names;
}

bool is_slide_entry(std::string_view name) { return slide_re().search(name); }

bool is_sheet_entry(std::string_view name) { return is_sheet_entry_with(sheet_re(), name); }

std::uint32_t part_number(std::string_view name) { return part_number_with(digits_re(), name); }

std::string office_text(std::string_view bytes, std::string_view ext) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return {};
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return {};
  }

  const std::vector<std::string> names = archive_entry_names(archive.get());
  std::vector<std::string> chosen;
  if (ext == "docx") {
    chosen.emplace_back("word/document.xml");
  } else if (ext == "odt") {
    chosen.emplace_back("content.xml");
  } else if (ext == "pptx") {
    const Regex slide = slide_re();
    const Regex digits = digits_re();
    std::vector<std::pair<std::uint32_t, std::string>> slides;
    for (const auto& n : names)
      if (slide.search(n)) slides.emplace_back(part_number_with(digits, n), n);
    std::stable_sort(slides.begin(), slides.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [number, n] : slides) chosen.push_back(std::move(n));
  } else {
    const Regex sheet = sheet_re();
    for (const auto& n : names)
      if (is_sheet_entry_with(sheet, n)) chosen.push_back(n);
  }

  const Regex para_end(R"(</(w:p|text:p|a:p|w:tr)>)");
  const Regex line_break(R"(<(w:br|text:line-break)[^>]*/>)");
  const Regex cell_end(R"(</(c|si)>)");
  const Regex any_tag(R"(<[^>]+>)");
  const bool headings = ext == "pptx";

  zip_uint64_t budget = TOTAL_CAP;
  std::string out;
  for (const auto& name : chosen) {
    const zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), 0);
    if (index < 0) continue;
    auto xml = read_entry(archive.get(), static_cast<zip_uint64_t>(index), budget);
    if (!xml || !is_valid_utf8(*xml)) continue;
    // A byte-order mark before the XML declaration tells the encoding, and the document
    // type declaration the entities and the grammar; neither is text.
    const std::size_t bom = xml->size() - skip_bom(*xml).size();
    if (const auto dtd = doctype_extent(std::string_view(*xml).substr(bom)))
      xml->erase(bom + dtd->first, dtd->second - dtd->first);
    std::string s = para_end.replace_all(std::string_view(*xml).substr(bom), "\n");
    xml.reset();
    std::string t;
    t.reserve(s.size());
    for (std::size_t pos = 0;;) {
      const std::size_t hit = s.find("<w:tab/>", pos);
      t.append(s, pos, hit == std::string::npos ? std::string::npos : hit - pos);
      if (hit == std::string::npos) break;
      t.push_back('\t');
      pos = hit + 8;
    }
    s = line_break.replace_all(t, "\n");
    t = cell_end.replace_all(s, "\t");
    s = any_tag.replace_all(t, "");
    t.clear();
    t.shrink_to_fit();
    if (headings) {
      out.push_back('\n');
      out.append("## ");
      out.append(file_stem(name));
      out.push_back('\n');
    }
    out.append(decode_char_refs(s));
    out.push_back('\n');
  }
  return normalize_text(out);
}

}  // namespace bc
