/*
 * Builds and reads item records and item folders. Ids join the local date and time to six random
 * hex digits, and is_item_id guards every path under root/items. New records start as a fixed set
 * of empty members. Readers load meta.json and content.txt without failing, returning nullopt or
 * "" instead. index_entries_of_items lists the item folders and turns each readable record into an
 * index entry, ordered by id.
 */
#include "store/items.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"
#include "store/index_entry.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

namespace bc {
namespace {

// Gives "" for any type but "url" and for a source that parse_url rejects; otherwise gives the
// parsed host.
std::string source_host_of(std::string_view type, std::string_view source) {
  if (type != "url") return {};
  auto url = parse_url(source);
  if (!url) return {};
  return url->host;
}

}  // namespace

std::string_view status_text(ItemStatus s) {
  switch (s) {
    case ItemStatus::fresh:
      return "new";
    case ItemStatus::captured:
      return "captured";
    case ItemStatus::stored:
      return "stored";
    case ItemStatus::done:
      return "done";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer; it
  // reads as "new".
  return "new";
}

void set_status(Json& meta, ItemStatus s) { json_set(meta, "status", std::string(status_text(s))); }

bool has_status(const Json& meta, ItemStatus s) { return json_str(meta, "status") == status_text(s); }

// A function-local static, so the pattern is compiled once, and the language makes its first
// initialisation safe across threads.
const Regex& ITEM_ID_RE() {
  // \z rather than $: "$" would also accept a trailing line break.
  static const Regex re("^[0-9]{8}-[0-9]{6}-[0-9a-f]{6}\\z");
  return re;
}

bool is_item_id(std::string_view text) {
  // 8 date digits, a dash, 6 time digits, a dash and 6 hex digits make 22 bytes, so no other
  // length can match.
  if (text.size() != 22) return false;  // cheap rejection before the pattern
  return ITEM_ID_RE().search(text);
}

std::string new_item_id() {
  const std::string date = local_time_text(std::time(nullptr), "%Y%m%d-%H%M%S");
  char out[48];
  // Masking keeps the low 24 bits, which is at most six hex digits; %06x pads them, so 0xabc
  // becomes "000abc" and the id is always 22 bytes.
  std::snprintf(out, sizeof out, "%s-%06x", date.c_str(), static_cast<unsigned>(random_u32() & 0xFFFFFFu));
  return out;
}

Json new_item_meta(std::string_view type, std::string_view title, std::string_view source) {
  std::string host = source_host_of(type, source);
  std::string id = new_item_id();
  Json meta = Json::object();
  meta["id"] = id;
  meta["type"] = std::string(type);
  meta["title"] = std::string(title);
  meta["source"] = std::string(source);
  meta["source_host"] = host;
  meta["created"] = now_stamp();
  meta["updated"] = now_stamp();
  meta["status"] = std::string(status_text(ItemStatus::fresh));
  meta["summary"] = "";
  meta["key_points"] = Json::array();
  meta["keywords"] = Json::array();
  meta["entities"] =
      Json{{"people", Json::array()}, {"organizations", Json::array()}, {"places", Json::array()}};
  meta["dates"] = Json::array();
  meta["category"] = "";
  meta["notes"] = "";
  meta["tags"] = Json::array();
  meta["files"] = Json::object();
  meta["size"] = std::uint64_t{0};
  meta["text_chars"] = std::uint64_t{0};
  meta["duration"] = "";
  meta["pages"] = std::uint64_t{0};
  meta["error"] = "";
  meta["ai"] = Json::object();
  meta["origin"] = "windows-app";
  return meta;
}

std::filesystem::path items_dir(const std::filesystem::path& storage) {
  (void)make_dirs_durable(storage / "items");
  return storage;
}

Result<std::filesystem::path> item_dir(const std::filesystem::path& root, std::string_view id, bool create) {
  // The id is checked before it is joined to the path, so text such as "../x" never reaches the
  // file system.
  if (!is_item_id(id)) return fail("Bad item id");
  std::filesystem::path dir = root / "items" / std::string(id);
  if (create)
    if (auto made = make_dirs_durable(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::optional<Json> load_meta(const std::filesystem::path& root, std::string_view id) {
  auto dir = item_dir(root, id, false);
  if (!dir) return std::nullopt;
  // The read is capped at the parser's byte limit, and UTF-8 is checked before parsing, so a bad
  // file gives nullopt rather than a parse of mangled text.
  auto bytes = read_file(*dir / "meta.json", JsonLimits{}.max_bytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  auto json = parse_json(skip_bom(*bytes));
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

bool item_exists(const std::filesystem::path& root, std::string_view id) {
  auto dir = item_dir(root, id, false);
  return dir && is_folder(*dir);
}

std::optional<std::vector<std::pair<std::string, Json>>> index_entries_of_items(const std::filesystem::path& root) {
  std::vector<std::pair<std::string, Json>> out;
  const auto names = folder_names(root / "items");
  if (!names) {
    // A missing items folder, or a path that is not a folder, means no items and gives an empty
    // list; any other listing error gives nullopt, so callers can tell the two apart.
    if (names.error() == ENOENT || names.error() == ENOTDIR) return out;
    return std::nullopt;
  }
  for (const std::string& name : *names) {
    if (!is_item_id(name)) continue;
    // Folders whose names are not ids, and items whose meta cannot be loaded, are skipped without
    // a trace.
    if (auto meta = load_meta(root, name)) out.emplace_back(name, make_index_entry(*meta));
  }
  // Ids are compared as bytes; for ids from new_item_id this is date and time order, ties broken
  // by the random part.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string read_content(const std::filesystem::path& root, std::string_view id) {
  auto dir = item_dir(root, id, false);
  if (!dir) return {};
  auto bytes = read_file(*dir / "content.txt");
  if (!bytes) return {};
  return lossy_utf8(*bytes);
}

}  // namespace bc
