#pragma once
// The lower-cased form the search compares: the index's search texts and a content file
// are lower-cased by it when they are read, the terms of a query when it is asked. Pure;
// any thread.

#include <string>
#include <string_view>

namespace bc {

// Appends to `out` the full lower-case form of `s` (valid UTF-8): the same text as
// to_lower(s), without its cost on ASCII and on characters whose lower case needs no
// context.
void append_search_lower(std::string_view s, std::string& out);

// The search form of `s` (valid UTF-8): append_search_lower into a new string.
std::string search_lower(std::string_view s);

// append_search_lower of any bytes: each invalid sequence of `raw` reads as U+FFFD.
void append_search_lower_lossy(std::string_view raw, std::string& out);

}  // namespace bc
