/*
 * Helpers around the Json type: they read and set object fields, format local times and byte
 * sizes, dump values, and parse under size and depth limits. append_compact_copy checks a JSON
 * text and writes it compactly in one pass, without building a Json. It rewrites strings and
 * numbers in the form dump writes them. It refuses duplicate keys, more than MAX_COPIED_KEYS keys
 * in one object, and nesting past the default depth limit. On any refusal, `out` is cut back to
 * its length at entry.
 */
#include "text/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/utf8.hpp"

namespace bc {

// A string field is returned as its text; any other non-null value as its compact JSON, such as
// "12" or "[1]". A missing or null key, or a non-object, gives an empty string.
std::string json_str(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return dump_compact(*it);
}

std::string value_field_str(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  return json_str(value, key);
}

// A non-object `obj` is replaced by an empty object first, so its earlier value is lost; an
// existing key is overwritten in place.
void json_set(Json& obj, std::string_view key, Json value) {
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
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text and its NUL do not fit in 64 bytes, or when the text is
  // empty; either case gives an empty string.
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return {};
  return buf;
}

std::string local_stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is in seconds east of UTC: 19800 gives +05:30 (19800 / 3600 = 5, 1800 / 60 = 30),
  // and -12600 gives -03:30.
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

std::string human_size(std::uint64_t n) {
  const double d = static_cast<double>(n);
  char buf[64];
  // Below 1024 the count is exact. 1536 gives 1.5, which std::round takes away from zero to "2
  // KB".
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%.0f KB", std::round(d * 0x1p-10));
  } else if (n < 1073741824) {
    // printf rounds the exact binary value to nearest, ties to even.
    std::snprintf(buf, sizeof buf, "%.1f MB", d * 0x1p-20);
  } else {
    // Multiplying by a power of two is exact: 3221225472 gives "3.00 GB".
    std::snprintf(buf, sizeof buf, "%.2f GB", d * 0x1p-30);
  }
  return buf;
}

// error_handler_t::replace writes invalid UTF-8 inside strings as U+FFFD instead of throwing.
std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

// Scans ahead for bracket nesting outside strings, so deep input is refused before the recursive
// parser sees it. The scan does not validate anything else, and a closing bracket at depth 0 is
// ignored.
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
  // With exceptions turned off, a syntax error yields a discarded value that is tested below.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace {

// Bounds how many keys one object may have in append_compact_copy, which also keeps the linear
// duplicate scan for each new key short.
constexpr std::size_t MAX_COPIED_KEYS = 64;

bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Returns -1 for a non-hex character; hex4 rejects on that.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i]; -1 when they are not.
long hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A code point as dump writes it inside a string.
void append_dumped_char(char32_t cp, std::string& out) {
  switch (cp) {
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0D: out += "\\r"; return;
    case 0x22: out += "\\\""; return;
    case 0x5C: out += "\\\\"; return;
    default: break;
  }
  if (cp < 0x20) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u00";
    out += HEX[cp >> 4];
    out += HEX[cp & 15];
    return;
  }
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

// Copies the string that starts at s[i] (a quote) and moves `i` past it; false when it is
// not a JSON string.
bool copy_string(std::string_view s, std::size_t& i, std::string& out) {
  const std::size_t n = s.size();
  ++i;
  out += '"';
  for (;;) {
    std::size_t j = i;
    while (j < n && s[j] != '"' && s[j] != '\\' && static_cast<unsigned char>(s[j]) >= 0x20) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    // A raw control character, or the end of the input, before the closing quote makes the string
    // invalid.
    if (i >= n || static_cast<unsigned char>(s[i]) < 0x20) return false;
    if (s[i] == '"') {
      out += '"';
      ++i;
      return true;
    }
    if (i + 1 >= n) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        out += '\\';
        out += e;
        continue;
      // An escaped "\/" is written as a plain "/".
      case '/':
        out += '/';
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    long cp = hex4(s, i);
    if (cp < 0) return false;
    i += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 > n || s[i] != '\\' || s[i + 1] != 'u') return false;
      const long low = hex4(s, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_dumped_char(static_cast<char32_t>(cp), out);
  }
}

// Copies the number that starts at s[i] and moves `i` past it.
bool copy_number(std::string_view s, std::size_t& i, std::string& out) {
  const std::size_t n = s.size(), from = i;
  const bool negative = s[i] == '-';
  if (negative) ++i;
  const auto digits = [&] {
    const std::size_t d = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - d;
  };
  const std::size_t int_from = i;
  const std::size_t int_digits = digits();
  // JSON forbids leading zeros: "0" is accepted, "01" and "-01" are not, and a lone "-" has no
  // digits.
  if (int_digits == 0 || (int_digits > 1 && s[int_from] == '0')) return false;
  bool fraction = false;
  if (i < n && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
    fraction = true;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
    fraction = true;
  }
  const std::string_view token = s.substr(from, i - from);
  if (!fraction) {
    // Parsed as a 64-bit integer where it fits, which dump writes as it was; past that a
    // double, and "-0" the integer 0.
    if (negative) {
      std::int64_t v = 0;
      const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      // Integers beyond 64 bits, and "-0", are refused rather than copied, since dump would write
      // them differently from the token.
      if (r.ec != std::errc() || v == 0) return false;
    } else {
      std::uint64_t v = 0;
      const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      if (r.ec != std::errc()) return false;
    }
    out += token;
    return true;
  }
  double v = 0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  // Out-of-range values such as 1e400 are refused. The text is taken from dump, so "1.50" becomes
  // "1.5".
  if (r.ec != std::errc() || r.ptr != token.data() + token.size() || !std::isfinite(v)) return false;
  out += Json(v).dump();
  return true;
}

}  // namespace

bool append_compact_copy(std::string_view s, std::string& out) {
  const std::size_t base = out.size();
  // Undoes everything this call appended, leaving `out` as it was at entry.
  const auto fail = [&] {
    out.resize(base);
    return false;
  };
  // UTF-8 is checked once up front, so copy_string can pass multibyte bytes through without
  // examining them.
  if (!is_valid_utf8(s)) return false;
  out.reserve(base + s.size());
  struct Open {
    bool object;
    std::size_t keys_from;  // its keys in `keys`
  };
  std::vector<Open> open;
  // Where each key of the open objects lies in `out`, as dump writes it: two keys are the
  // same string exactly when those texts are the same.
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  const std::size_t max_depth = JsonLimits{}.max_depth;
  const std::size_t n = s.size();
  std::size_t i = 0;
  // value_or_end and key_or_end also accept the closing bracket of an empty container; next
  // expects "," or a closing bracket after a value.
  enum class Want { value, value_or_end, key, key_or_end, next };
  Want want = Want::value;
  for (;;) {
    while (i < n && json_space(s[i])) ++i;
    // Once the top-level value is complete, only trailing whitespace is accepted.
    if (want == Want::next && open.empty()) return i == n ? true : fail();
    if (i >= n) return fail();
    const char c = s[i];
    const bool may_end = want == Want::next || want == Want::value_or_end || want == Want::key_or_end;
    // `open` is not empty here: `next` with no open container returned above, and the *_or_end
    // states are set only when a container opens.
    if (may_end && c == (open.back().object ? '}' : ']')) {
      out += c;
      ++i;
      // The closed object's keys are the last entries in `keys`, so truncating drops exactly them.
      keys.resize(open.back().keys_from);
      open.pop_back();
      want = Want::next;
      continue;
    }
    if (want == Want::next) {
      if (c != ',') return fail();
      out += ',';
      ++i;
      want = open.back().object ? Want::key : Want::value;
      continue;
    }
    if (want == Want::key || want == Want::key_or_end) {
      if (c != '"') return fail();
      const std::size_t from = out.size() + 1;
      if (!copy_string(s, i, out)) return fail();
      const std::size_t to = out.size() - 1;
      const std::string_view key(out.data() + from, to - from);
      const std::size_t first = open.back().keys_from;
      if (keys.size() - first >= MAX_COPIED_KEYS) return fail();
      for (std::size_t k = first; k < keys.size(); ++k)
        if (std::string_view(out.data() + keys[k].first, keys[k].second - keys[k].first) == key) return fail();
      keys.emplace_back(from, to);
      while (i < n && json_space(s[i])) ++i;
      if (i >= n || s[i] != ':') return fail();
      out += ':';
      ++i;
      want = Want::value;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // open.size() is the current nesting, so the bracket that would exceed max_depth fails.
        if (open.size() >= max_depth) return fail();
        open.push_back(Open{c == '{', keys.size()});
        out += c;
        ++i;
        want = c == '{' ? Want::key_or_end : Want::value_or_end;
        continue;
      case '"':
        if (!copy_string(s, i, out)) return fail();
        break;
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        // substr stops at the end of the input, so a truncated "tru" compares unequal and fails.
        if (s.substr(i, word.size()) != word) return fail();
        out += word;
        i += word.size();
        break;
      }
      default:
        if (c != '-' && (c < '0' || c > '9')) return fail();
        if (!copy_number(s, i, out)) return fail();
        break;
    }
    want = Want::next;
  }
}

}  // namespace bc
