#pragma once
// Item ids, item records (the "meta") and item folders.
//
// The storage folder (the `storage` setting) holds `items/<id>/` for every item, with the
// item's record in `meta.json` and its text in `content.txt`. Every path built from an id
// is built only after the id passed `is_item_id`, so an id can never leave `items/`.
//
// All functions may be called from any thread. They block on the file system. Writers of
// an item hold the store lock (ItemStore::lock, store/item_store.hpp) from their first change to
// their last and write through an ItemChange (store/item_change.hpp); readers take no lock
// and see each file whole, old or new.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "text/json.hpp"
#include "text/regex.hpp"

namespace bc {

// What a reader or writer of an item answers when its folder or record is not there.
inline constexpr std::string_view ITEM_NOT_FOUND = "Item not found.";

// Where an item is on its way in: `status` "new" when made, "captured" before the AI step,
// then "done" when an AI answer was applied or "stored" when no AI step ran or it failed.
enum class ItemStatus { fresh, captured, stored, done };

// The text `status` holds for `s`.
std::string_view status_text(ItemStatus s);

// Sets the meta's `status` to `s` (in its place, or appended).
void set_status(Json& meta, ItemStatus s);

// True when the meta's `status` is the text of `s`.
bool has_status(const Json& meta, ItemStatus s);

// "^[0-9]{8}-[0-9]{6}-[0-9a-f]{6}$", compiled once on first use; shared by all threads.
const Regex& ITEM_ID_RE();

// True when `text` is a whole item id: "%Y%m%d-%H%M%S-" local time, six lower-case hex digits.
bool is_item_id(std::string_view text);

// A fresh item id for the current local time (random part from the system's cryptographic random source).
std::string new_item_id();

// A new item record with its 24 members in their fixed order (id, type, title, source,
// source_host, created, updated, status "new", ... origin "windows-app"). Writes nothing.
// `source_host` is the parsed host of `source` when `type` is "url", else "".
Json new_item_meta(std::string_view type, std::string_view title, std::string_view source);

// Makes sure `storage`/items exists (errors ignored) and returns `storage` itself: the
// root that item_dir and the index routines take.
std::filesystem::path items_dir(const std::filesystem::path& storage);

// root/items/<id>. "Bad item id" when `id` fails is_item_id. With `create`, makes the
// folder and its parents durably (an existing one is fine) and returns the file system's
// error on failure; without it nothing is checked on disk.
Result<std::filesystem::path> item_dir(const std::filesystem::path& root, std::string_view id, bool create);

// The item's meta.json as a JSON object, or nullopt when the id is bad, the file is
// missing, not a regular file, unreadable, not valid UTF-8, not one JSON object, has text
// after it, or lies past JsonLimits.
// Leading U+FEFF characters are skipped. Never fails otherwise.
std::optional<Json> load_meta(const std::filesystem::path& root, std::string_view id);

// True when root/items/<id> is a folder (links followed): the item exists. A writer of an
// existing item checks this under the store lock before it changes anything, so an item
// trashed meanwhile is not brought back.
bool item_exists(const std::filesystem::path& root, std::string_view id);

// make_index_entry of every item folder's readable meta.json, in id order: the index as
// the folders give it. Nullopt when the items folder is there but cannot be listed.
std::optional<std::vector<std::pair<std::string, Json>>> index_entries_of_items(const std::filesystem::path& root);

// The item's content.txt decoded as UTF-8 (each invalid sequence becomes U+FFFD, a leading
// U+FEFF is kept); "" for a bad id or a missing or unreadable file.
std::string read_content(const std::filesystem::path& root, std::string_view id);

}  // namespace bc
