/*
 * Turns browser-sent names into stored file names and reads the `files` map of an item meta.
 * safe_file_name decodes leniently, replaces unsafe runs, trims dots and spaces, then cuts by
 * characters, in that order, so the cut counts characters of the cleaned text.
 */
#include "store/item_files.hpp"

#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

// \w spelled out: letters, marks, decimal digits and connector punctuation.
const Regex& UNSAFE_NAME_RE() {
  static const Regex re("[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}.\\- ]+");
  return re;
}

constexpr std::size_t MAX_NAME_CHARS = 120;

}  // namespace

std::string_view trim_dots_spaces(std::string_view text) {
  // Only these two characters count; tabs and other white space stay.
  const auto trimmed = [](char c) { return c == '.' || c == ' '; };
  std::size_t b = 0, e = text.size();
  while (b < e && trimmed(text[b])) ++b;
  while (e > b && trimmed(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string safe_file_name(std::string_view name) {
  // Decoding first gives the regex valid UTF-8 to match its Unicode classes against.
  const std::string valid = lossy_utf8(name);
  const std::string replaced = UNSAFE_NAME_RE().replace_all(valid, "_");
  const std::string_view trimmed = trim_dots_spaces(replaced);
  std::string out;
  const std::size_t dot = trimmed.rfind('.');
  const std::size_t ext_chars = dot == std::string_view::npos ? 0 : count_chars(trimmed.substr(dot));
  // For a 134-character name ending ".pdf", ext_chars is 4, so the stem is cut to 116 characters
  // and the result is exactly 120.
  if (count_chars(trimmed) > MAX_NAME_CHARS && dot != std::string_view::npos && ext_chars < MAX_NAME_CHARS) {
    // The extension decides how the file is stored and read, so the stem gives way.
    out = cut_chars(trimmed.substr(0, dot), MAX_NAME_CHARS - ext_chars);
    out += trimmed.substr(dot);
  } else {
    out = cut_chars(trimmed, MAX_NAME_CHARS);
  }
  // Reached when the name held only dots and spaces, or nothing at all.
  if (out.empty()) out = "file";
  return out;
}

Json& meta_files(Json& meta) {
  if (meta.is_object()) {
    auto it = meta.find("files");
    if (it != meta.end() && it->is_object()) return *it;
  }
  // Reached when `files` was missing or not an object; the find after json_set locates the fresh
  // empty object.
  json_set(meta, "files", Json::object());
  return *meta.find("files");
}

std::string file_role(const Json& meta, std::string_view role) {
  if (!meta.is_object()) return {};
  auto files = meta.find("files");
  if (files == meta.end() || !files->is_object()) return {};
  auto it = files->find(role);
  if (it == files->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace bc
