#pragma once
// Item ids, item records (the "meta") and item folders.
//
// The storage folder (the `storage` setting) holds `items/<id>/` for every item, with the
// item's record in `meta.json` and its text in `content.txt`. Every path built from an id
// is built only after the id passed `is_item_id`, so an id can never leave `items/`.
//
// All functions may be called from any thread. They block on the file system. Only
// save_meta takes a lock (INDEX_LOCK, for its index update); two saves of one item at once
// leave whichever meta.json was written last.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "store/json.hpp"
#include "store/regex.hpp"

namespace bc {

// "^[0-9]{8}-[0-9]{6}-[0-9a-f]{6}$", compiled once on first use; shared by all threads.
const Regex& ITEM_ID_RE();

// True when `text` is a whole item id: "%Y%m%d-%H%M%S-" local time, six lower-case hex digits.
bool is_item_id(std::string_view text);

// A fresh item id for the current local time (random part from a CSPRNG-seeded generator).
std::string new_item_id();

// A new item record with its 24 members in their fixed order (id, type, title, source,
// source_host, created, updated, status "new", ... origin "windows-app"). Writes nothing.
// `source_host` is the parsed host of `source` when `type` is "url", else "".
Json new_item_meta(std::string_view type, std::string_view title, std::string_view source);

// Makes sure `storage`/items exists (errors ignored) and returns `storage` itself: the
// root that item_dir and the index routines take.
std::filesystem::path items_dir(const std::filesystem::path& storage);

// root/items/<id>. "Bad item id" when `id` fails is_item_id. With `create`, makes the
// folder and its parents (an existing one is fine) and returns the file system's error on
// failure; without it nothing is checked on disk.
Result<std::filesystem::path> item_dir(const std::filesystem::path& root, std::string_view id,
                                       bool create);

// The item's meta.json as a JSON object, or nullopt when the id is bad, the file is
// missing, unreadable, not valid UTF-8, not one JSON object, or has text after it.
// Leading U+FEFF characters are skipped. Never fails otherwise.
std::optional<Json> load_meta(const std::filesystem::path& root, std::string_view id);

// Sets meta["updated"] to now (kept in `meta` even on failure), writes meta.json in the
// item folder named by meta["id"] (creating the folder), then refreshes the item's entry in
// index.json under INDEX_LOCK. Errors: "Bad item id", or the file system's message for the
// folder or the meta.json write. Index errors are not reported.
Result<void> save_meta(const std::filesystem::path& root, Json& meta);

// True when `p` names a regular file (links followed). The readers here take nothing else:
// a pipe would hold them until someone writes to it, a device could be endless.
bool is_regular_file_path(const std::filesystem::path& p);

// The item's content.txt decoded as UTF-8 (each invalid sequence becomes U+FFFD, a leading
// U+FEFF is kept); "" for a bad id or a missing or unreadable file.
std::string read_content(const std::filesystem::path& root, std::string_view id);

}  // namespace bc
