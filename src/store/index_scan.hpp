#pragma once
// Reading index.json as text: one strict pass over the file that checks every byte the way
// the JSON reader would, finds where each entry's text lies and decodes, from each entry,
// the few members that lists, searches, filters, orders and facets use. The pass may also
// only delimit the entries, leaving each entry's check to whoever decodes it. The entries
// themselves are never built as JSON values here. Pure; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/index_entry.hpp"
#include "text/json.hpp"

namespace bc {

// One member of the top-level object of index.json as it lies in the file.
struct ScannedMember {
  std::string key;              // decoded
  std::uint64_t lead = 0;       // where the bytes before the key (separator, white space) start
  std::uint64_t value_off = 0;  // where the value's text starts
  std::uint64_t value_len = 0;  // its length
  // The bytes from `lead` to the value are exactly ",\n  <key as compact JSON>: ", as
  // the writer puts them between two entries.
  bool standard_lead = false;
  std::string_view text;  // the value's text, valid during the callback only
};

// The fields of an entry's text (a value that scan_index_members delimited), checked on the
// way as member_value_ok checks it: false, and `out` not to be used, when it is not valid.
// The usual entries are decoded straight from the text; one that holds something only the
// JSON reader decodes exactly (a member of another kind than expected, a member given
// twice) is parsed as JSON and read by fields_from_json, so the fields are always what the
// JSON reader gives.
bool decode_entry(std::string_view text, EntryFields& out);

// True when `text`, a value that scan_index accepted, is exactly what the writer puts for
// a member's value of index.json: the pretty form (dump_pretty) of the value it holds,
// indented one level. Another program's text of the same value (compact, escaped
// otherwise, a number spelled otherwise, a key given twice) is not.
bool in_written_form(std::string_view text);

// What a scan of the whole file came to.
enum class ScanResult { ok, malformed, read_error };

// Reads the file `fd` from its start whatever its position (which it leaves as it was), in
// pieces (never all at once), checks that it is one JSON object exactly as the JSON reader
// accepts it (leading U+FEFF skipped, nesting at most JsonLimits' depth, white space after
// it), and calls `member` for each member in file order. A key given twice is reported
// twice; the later one counts.
ScanResult scan_index(int fd, const std::function<void(const ScannedMember&)>& member);

// scan_index with each member's value delimited but not checked: the file is what
// scan_index accepts exactly when this says ok and member_value_ok accepts the text of
// every member it gave. The checks can then run on other threads.
ScanResult scan_index_members(int fd, const std::function<void(const ScannedMember&)>& member);
bool member_value_ok(std::string_view text);

// The first quote or backslash in [p, end), or `end`: where the text of a JSON string
// stops being bytes to pass over as they are.
const char* find_quote_or_backslash(const char* p, const char* end);

}  // namespace bc
