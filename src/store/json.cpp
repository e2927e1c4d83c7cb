/*
 * Helpers around Json values: lenient reads of members, in-place setting, local-time stamps,
 * readable byte sizes, compact and pretty dumps, and guarded parsing. The parser runs only after
 * checks of size, nesting depth and NUL bytes.
 */
#include "store/json.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace bc {

std::string json_str(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // A value that is neither a string nor null comes back as compact JSON text, so 3 gives "3" and
  // [1] gives "[1]".
  if (it->is_string()) return it->get<std::string>();
  return dump_compact(*it);
}

std::string value_field_str(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  return json_str(value, key);
}

void json_set(Json& obj, std::string_view key, Json value) {
  // A non-object target is replaced by an empty object, and its old value is lost.
  if (!obj.is_object()) obj = Json::object();
  auto it = obj.find(key);
  if (it != obj.end()) {
    *it = std::move(value);
  } else {
    obj.emplace(std::string(key), std::move(value));
  }
}

Json strings_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string now_stamp() { return local_stamp(std::time(nullptr)); }

std::string local_time_text(std::time_t t, const char* format) {
  std::tm tm{};
  // localtime_r fills the caller's tm, unlike localtime's shared buffer.
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text would not fit in 64 bytes, and that gives "".
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return {};
  return buf;
}

std::string local_stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[32];
  // An offset of -19800 seconds gives sign '-', 19800/3600 = 5 and (19800%3600)/60 = 30, so
  // "-05:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

std::string human_size(std::uint64_t n) {
  const double d = static_cast<double>(n);
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1048576) {
    // 1536 bytes is 1.5 KiB, which std::round takes away from zero to "2 KB"; 1023 bytes stays
    // "1023 B".
    std::snprintf(buf, sizeof buf, "%.0f KB", std::round(d * 0x1p-10));
  } else if (n < 1073741824) {
    // printf rounds the exact binary value to nearest, ties to even.
    std::snprintf(buf, sizeof buf, "%.1f MB", d * 0x1p-20);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", d * 0x1p-30);
  }
  return buf;
}

// -1 gives compact output; `replace` puts U+FFFD in place of invalid UTF-8 in strings instead of
// throwing.
std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 1, "[[1]]" fails at the second '['; brackets inside strings are not
      // counted.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<Json> parse_json(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes || !json_depth_within(text, limits.max_depth)) return std::nullopt;
  // nlohmann takes a NUL byte outside a string for the end of the input, as in a C string,
  // and would read "{}" NUL "garbage" as {}; inside a string one must be escaped anyway.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // No callback, and exceptions off: malformed text yields a discarded value rather than a throw.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace bc
