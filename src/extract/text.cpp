/*
 * Cleans extracted text and works out file kinds from names and MIME types. Each pattern accessor
 * builds its Regex once, in a function-local static. normalize_text replaces HSPACE_RE runs, then
 * collapses blank lines in place, then trims. tidy_text replaces DASH_RE matches, rewrites curly
 * quotes in place, then trims. file_ext feeds image_mime, media_mime and item_kind, which compare
 * the lower-cased extension with fixed tables and lists.
 */
#include "extract/text.hpp"

#include <algorithm>
#include <array>

#include "text/unicode.hpp"

namespace bc {

const Regex& SPACE_RE() {
  static const Regex re(R"(\s+)");
  return re;
}
const Regex& BLANK_LINES_RE() {
  static const Regex re(R"(\s*\n\s*\n[\s\n]*)");
  return re;
}
const Regex& BOILERPLATE_RE() {
  static const Regex re(
      R"(\b(menu|navbar|nav-|sidebar|footer|cookie|breadcrumb|share|related|comments|navigation)\b)");
  return re;
}
const Regex& HSPACE_RE() {
  static const Regex re(R"([ \t\x0B\x0C\x{00A0}]+)");
  return re;
}
const Regex& DASH_RE() {
  static const Regex re(R"(\s*[\x{2014}\x{2013}]\s*)");
  return re;
}

namespace {

// Trims White_Space off both ends of `s` without a second copy of the text.
void trim_in_place(std::string& s) {
  // The kept view points into `s`, so its offset is taken before `s` changes; cutting the tail
  // first leaves the head offset valid for the erase.
  const std::string_view kept = trim_view(s);
  const std::size_t from = static_cast<std::size_t>(kept.data() - s.data());
  s.resize(from + kept.size());
  s.erase(0, from);
}

// BLANK_LINES_RE replaced by "\n\n", done in place: every maximal run of White_Space that
// holds two or more line feeds becomes "\n\n", which is what the pattern's leftmost
// greedy matches come to. The output never outgrows the input, so writes stay behind
// reads. Invalid UTF-8 matches nothing, as with the pattern.
void collapse_blank_lines(std::string& s) {
  // Invalid input is returned unchanged.
  if (!is_valid_utf8(s)) return;
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    std::size_t run_end = i;
    int newlines = 0;
    // Extends the run one whole character at a time: next_char moves `j` past the character at
    // `run_end`. A line feed is counted by its single byte.
    while (run_end < s.size()) {
      j = run_end;
      if (!is_unicode_space(next_char(s, j))) break;
      if (s[run_end] == '\n') ++newlines;
      run_end = j;
    }
    // An empty run means the character at `i` is not space.
    if (run_end == i) {
      // A character that is not space: copied over, with its continuation bytes.
      j = i;
      next_char(s, j);
      while (i < j) s[w++] = s[i++];
      continue;
    }
    // Example: "a \n \n\t b" has the run " \n \n\t " with two line feeds, which gives "a\n\nb". A
    // run with one line feed, such as " \n ", is copied unchanged.
    if (newlines >= 2) {
      s[w++] = '\n';
      s[w++] = '\n';
      i = run_end;
    } else {
      while (i < run_end) s[w++] = s[i++];
    }
  }
  // `w` never passes `i`, so this only shortens.
  s.resize(w);
}

}  // namespace

std::string normalize_text(std::string_view text) {
  // HSPACE_RE leaves "\n" and "\r" alone, so line structure survives for the next step. Example:
  // "a \t\n\n\n b" becomes "a \n\n\n b", then "a\n\nb".
  std::string s = HSPACE_RE().replace_all(text, " ");
  collapse_blank_lines(s);
  trim_in_place(s);
  return s;
}

std::string tidy_text(std::string_view text) {
  // The dash swallows the space on both sides: "a — b" and "a—b" both become "a, b".
  std::string s = DASH_RE().replace_all(text, ", ");
  // U+2018, U+2019, U+201C, U+201D (E2 80 98/99/9C/9D) become plain quotes, in place:
  // the output is never longer than what was read.
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Needs all three bytes of the sequence before reading them; any other byte, including other
    // E2 80 sequences, is copied as it is.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const unsigned char c = static_cast<unsigned char>(s[i + 2]);
      if (c == 0x98 || c == 0x99) {
        s[w++] = '\'';
        i += 3;
        continue;
      }
      if (c == 0x9C || c == 0x9D) {
        s[w++] = '"';
        i += 3;
        continue;
      }
    }
    s[w++] = s[i++];
  }
  s.resize(w);
  trim_in_place(s);
  return s;
}

std::string decode_text(std::string_view bytes) {
  // Valid input is returned as a copy of the same bytes.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Each byte becomes a code point below 256, which takes one or two bytes in UTF-8, so twice the
  // input size is always enough.
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

std::string file_ext(std::string_view name) {
  // Both "/" and "\" end a component, so Windows-style names work too.
  const std::size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // ".." has no extension, and neither does a path that ends in a separator.
  if (last.empty() || last == "..") return {};
  const std::size_t dot = last.rfind('.');
  // A leading dot (".bashrc") is not an extension. "a." gives "".
  if (dot == std::string_view::npos || dot == 0) return {};
  // Example: "dir/Photo.JPG" gives "jpg".
  return to_lower(lossy_utf8(last.substr(dot + 1)));
}

namespace {

struct MimeRow {
  std::string_view ext;
  std::string_view mime;
};

constexpr auto IMAGE_MIMES = std::to_array<MimeRow>({
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
});

constexpr auto MEDIA_MIMES = std::to_array<MimeRow>({
    {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},       {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},   {"ogg", "audio/ogg"},       {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},  {"flac", "audio/flac"},     {"wma", "audio/x-ms-wma"},
    {"aiff", "audio/aiff"}, {"aif", "audio/aiff"},      {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},   {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
    {"webm", "video/webm"}, {"avi", "video/x-msvideo"}, {"wmv", "video/x-ms-wmv"},
    {"mpg", "video/mpeg"},  {"mpeg", "video/mpeg"},     {"3gp", "video/3gpp"},
});

// Linear scan; an empty view when the extension is missing or empty.
template <std::size_t N>
std::string_view lookup(const std::array<MimeRow, N>& table, std::string_view ext) {
  for (const auto& r : table)
    if (r.ext == ext) return r.mime;
  return {};
}

bool one_of(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

}  // namespace

// An extension outside the table gives "".
std::string image_mime(std::string_view name) { return std::string(lookup(IMAGE_MIMES, file_ext(name))); }

std::string media_mime(std::string_view name) {
  std::string_view m = lookup(MEDIA_MIMES, file_ext(name));
  return m.empty() ? std::string("application/octet-stream") : std::string(m);
}

// Extension lists come first, then the MIME prefix, in the order image, audio, video. So "a.mp4"
// with "image/png" is "image", because the image MIME test runs before the video extension test.
// "a.ogg" with "video/ogg" is "audio".
std::string item_kind(std::string_view name, std::string_view mime) {
  const std::string ext = file_ext(name);
  const std::string m = to_lower(mime);
  if (one_of(ext, {"jpg", "png", "gif", "bmp", "tif", "jpeg", "webp", "tiff", "heic", "avif"}))
    return "image";
  if (m.starts_with("image/")) return "image";
  if (one_of(ext, {"mp3", "wav", "m4a", "aac", "ogg", "oga", "opus", "flac", "wma", "aiff", "aif"}) ||
      m.starts_with("audio/"))
    return "audio";
  if (one_of(ext, {"mp4", "mov", "mkv", "webm", "avi", "wmv", "m4v", "mpg", "mpeg", "3gp"}) ||
      m.starts_with("video/"))
    return "video";
  return "document";
}

}  // namespace bc
