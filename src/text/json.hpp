#pragma once
// The program's JSON: nlohmann's ordered_json, whose objects keep insertion order, and
// the small shared routines on it. Pure and thread-safe.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bc {

using Json = nlohmann::ordered_json;

// The member `key` of object `obj` as text: "" when missing or null, a string's text
// as it is, anything else its compact JSON text (true, 12, ["a"], {"k":1}).
std::string json_str(const Json& obj, std::string_view key);

// As json_str for an object; "" for any value that is not an object.
std::string value_field_str(const Json& value, std::string_view key);

// A JSON array of the strings in `v`, in order.
Json strings_json(const std::vector<std::string>& v);

// Sets member `key` of object `obj` to `value`: replaced where it stands when present,
// appended last otherwise. `obj` must be an object (a null becomes one).
void json_set(Json& obj, std::string_view key, Json value);

// The current local time as "%Y-%m-%dT%H:%M:%S%:z" (2025-03-07T14:05:09+01:00).
std::string now_stamp();

// The time `t` in the same form as now_stamp.
std::string local_stamp(std::time_t t);

// The time `t` in local time as strftime writes it with `format` ("%Y%m%d-%H%M%S"
// gives 20250307-140509); the text is cut at 63 bytes.
std::string local_time_text(std::time_t t, const char* format);

// A byte count as "1023 B", "2 KB", "1.2 MB" or "1.00 GB".
std::string human_size(std::uint64_t n);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_compact(const Json& v);
// Pretty JSON with two-space indentation; invalid UTF-8 replaced.
std::string dump_pretty(const Json& v);

// What any JSON text from a file or a peer may be. Below these bounds every reader and
// writer of a parsed value (dump, copy, compare recurse once per level) stays well within
// a thread's stack; past them the text reads as text that is not JSON.
struct JsonLimits {
  std::size_t max_depth = 512;        // arrays and objects inside one another
  std::size_t max_bytes = 64u << 20;  // the whole text
};

// True when no array or object in `text` lies deeper than `max_depth` (the outermost is
// level 1), counting brackets outside strings in one pass; the text need not be valid JSON.
bool json_depth_within(std::string_view text, std::size_t max_depth);

// Parses JSON text; nullopt on any syntax error or trailing text (a NUL byte included),
// and for a text past `limits`.
std::optional<Json> parse_json(std::string_view text, JsonLimits limits = {});

// Appends to `out` the text dump_compact(*parse_json(text)) gives, made from `text` without
// a parse: its insignificant white space dropped, each escape put in the form dump writes,
// a fractional number in dump's own spelling. False, with `out` as it was, where that copy
// could differ from the dump, and the caller parses instead: text that is not one JSON
// value, lies deeper than JsonLimits' depth or is not valid UTF-8, an object key given
// twice in its object (or one of more than 64 keys), an integer dump spells otherwise
// ("-0", one past 64 bits) and a fraction past a double's range.
bool append_compact_copy(std::string_view text, std::string& out);

}  // namespace bc
