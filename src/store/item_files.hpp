#pragma once
// Stored file names and the `files` map of an item meta (role -> file name in the item
// folder: original, html, text, screenshot, thumb, lead, frame). Pure; any thread.

#include <string>
#include <string_view>

#include "text/json.hpp"

namespace bc {

// A browser-sent file name made safe to show and to use as a file name: every run of
// characters other than letters, marks, digits, connector punctuation, ".", "-" and " "
// becomes one "_"; dots and spaces trimmed from both ends; cut to 120 characters, the cut
// falling on the stem so that the extension (from the last ".") stays whole unless it
// alone leaves no room for a stem; never empty ("file"). `name` may be any bytes (invalid
// UTF-8 is decoded leniently first).
std::string safe_file_name(std::string_view name);

// `text` without leading and trailing "." and " " (other white space kept); a view of it.
std::string_view trim_dots_spaces(std::string_view text);

// The meta's `files` object, for reading and changing; a missing or non-object `files` is
// set to {} first (in its place, or appended). The reference lives as long as `meta` is
// not restructured.
Json& meta_files(Json& meta);

// The file name of `role` in the meta's `files`; "" when there is none or it is no string.
std::string file_role(const Json& meta, std::string_view role);

// True when `name`, a `files` value, names a file in the item folder: not empty, not "."
// or "..", and free of "/", "\\" and NUL. Anything else would reach outside the folder and
// is no file of the item.
bool plain_file_name(std::string_view name);

}  // namespace bc
