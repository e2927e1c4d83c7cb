#include "main/api_actions.hpp"

#include <algorithm>
#include <array>

#include "extract/text.hpp"
#include "main/api_capture_action.hpp"
#include "main/api_item_actions.hpp"
#include "main/blocking.hpp"
#include "platform/fs.hpp"
#include "store/facets.hpp"
#include "store/index_read.hpp"
#include "store/item_change.hpp"
#include "store/items.hpp"
#include "store/search.hpp"
#include "store/trash.hpp"
#include "text/unicode.hpp"

namespace bc {

namespace {

// An item's text file: one list element per line, each trimmed, empty lines dropped.
std::vector<std::string> lines_list(std::string_view text) {
  const auto pieces = list_pieces(text, "\n");
  return {pieces.begin(), pieces.end()};
}

// Entity names: comma or line separated, trimmed, empty pieces dropped; case and repeats
// kept (two people may share a spelling that differs only in case).
std::vector<std::string> entity_list(std::string_view text) {
  const auto pieces = list_pieces(text, ",\n");
  return {pieces.begin(), pieces.end()};
}

Json one_member(std::string_view key, Json value) {
  Json r = Json::object();
  r[std::string(key)] = std::move(value);
  return r;
}

template <ApiReply (*F)(const ApiRequest&)>
asio::awaitable<ApiReply> on_pool(std::shared_ptr<AppState>, ApiRequest& req) {
  co_return co_await run_blocking([&] {
    req.root = items_dir(req.root);
    return F(req);
  });
}

// A list, a search of the index or the facets, where the index's parse is at hand: on the
// I/O thread, which blocks on nothing then (the work it shares out to the pool it does
// itself where no pool thread has taken it yet), and a small answer costs no trip to the
// pool and back. A deep search, or an index still to be read, goes to the pool.
template <ApiReply (*F)(const ApiRequest&)>
asio::awaitable<ApiReply> on_index(std::shared_ptr<AppState> state, ApiRequest& req) {
  if (query_param(req.query, "deep").empty() && index_ready(*req.store, req.root)) co_return F(req);
  co_return co_await on_pool<F>(std::move(state), req);
}

asio::awaitable<ApiReply> run_settings_save(std::shared_ptr<AppState> state, ApiRequest& req) {
  co_return co_await run_blocking([&] {
    req.root = items_dir(req.root);
    return action_settings_save(*state, req);
  });
}

// An action that runs its blocking steps itself, once the items folder is made sure of.
template <ApiAction F>
asio::awaitable<ApiReply> after_items_dir(std::shared_ptr<AppState> state, ApiRequest& req) {
  co_await run_blocking([&] { req.root = items_dir(req.root); });
  co_return co_await F(std::move(state), req);
}

// The action table; a name not in it answers "Unknown action.".
constexpr auto ACTIONS = std::to_array<ApiActionEntry>({
    {"get", &on_pool<action_get>},
    {"list", &on_index<action_list>},
    {"search", &on_index<action_list>},
    {"facets", &on_index<action_facets>},
    {"trash", &on_pool<action_trash>},
    {"stats", &on_pool<action_stats>},
    {"export", &on_pool<action_export>},
    {"settings_get", &on_pool<action_settings_get>},
    {"settings_save", &run_settings_save},
    {"update", &on_pool<action_update>},
    {"delete", &on_pool<action_delete>},
    {"restore", &on_pool<action_restore>},
    {"capture", &after_items_dir<action_capture>},
    {"upload", &after_items_dir<action_upload>},
    {"text", &after_items_dir<action_text>},
    {"rerun", &after_items_dir<action_rerun>},
    {"push", &after_items_dir<action_push>},
});

}  // namespace

std::span<const ApiActionEntry> api_actions() { return ACTIONS; }

const ApiActionEntry* find_api_action(std::string_view name) {
  for (const auto& a : ACTIONS)
    if (a.name == name) return &a;
  return nullptr;
}

// --- reading ---------------------------------------------------------------------------

ApiReply action_get(const ApiRequest& req) {
  std::string id = query_param(req.query, "id");
  auto meta = load_meta(req.root, id);
  if (!meta) return api_error(ITEM_NOT_FOUND, 404);
  if (!query_param(req.query, "text").empty()) json_set(*meta, "text", read_content(req.root, id));
  return api_ok(one_member("item", std::move(*meta)));
}

ApiReply action_list(const ApiRequest& req) {
  std::uint64_t per = parse_decimal_u64(query_param(req.query, "per")).value_or(50);
  per = std::clamp<std::uint64_t>(per, 1, 200);
  std::uint64_t page = parse_decimal_u64(query_param(req.query, "page")).value_or(1);
  if (page == 0) page = 1;

  SearchQuery q;
  q.q = query_param(req.query, "q");
  q.type = query_param(req.query, "type");
  q.category = query_param(req.query, "category");
  q.tag = query_param(req.query, "tag");
  q.from = query_param(req.query, "from");
  q.to = query_param(req.query, "to");
  q.content = !query_param(req.query, "deep").empty();
  q.sort = query_param(req.query, "sort");
  SearchHits hits = search_hits(*req.store, req.root, q, req.store->helpers());

  std::uint64_t total = hits.size();
  std::string items = "[]";
  // (page - 1) * per may not fit in 64 bits: compare by division instead.
  if (page - 1 < (total + per - 1) / per) {
    std::uint64_t skip = (page - 1) * per;
    std::uint64_t last = std::min(total, skip + per);
    items = hits_text(hits, skip, last, req.store->helpers());
  }
  // Made as text: each entry's kept text is copied in, not parsed and dumped again.
  return api_ok_members("\"total\":" + std::to_string(total) + ",\"page\":" + std::to_string(page) +
                        ",\"per\":" + std::to_string(per) + ",\"items\":" + items);
}

ApiReply action_facets(const ApiRequest& req) { return api_ok(facets(*req.store, req.root)); }

ApiReply action_trash(const ApiRequest& req) {
  Json items = Json::array();
  for (auto& e : list_trash(req.root)) items.push_back(std::move(e));
  return api_ok(one_member("items", std::move(items)));
}

ApiReply action_export(const ApiRequest& req) {
  std::string id = query_param(req.query, "id");
  auto meta = load_meta(req.root, id);
  if (!meta) return api_error(ITEM_NOT_FOUND, 404);
  json_set(*meta, "text", read_content(req.root, id));
  HttpAnswer a;
  a.headers.emplace_back("Content-Type", "application/json");
  a.headers.emplace_back("Content-Disposition", "attachment; filename=\"bramblecove-" + id + ".json\"");
  a.body = dump_pretty(*meta);
  return a;
}

// --- editing ---------------------------------------------------------------------------

ApiReply action_update(const ApiRequest& req) {
  const FormFields& f = req.fields;
  std::string id = form_value(f, "id");
  // From the read to the last write: a delete meanwhile would otherwise get its item back.
  auto held = lock_for_change(*req.store, req.root);
  if (!held) return api_error_text(held.error(), 400);
  auto loaded = item_exists(req.root, id) ? load_meta(req.root, id) : std::nullopt;
  if (!loaded) return api_error(ITEM_NOT_FOUND, 404);
  Json meta = std::move(*loaded);
  auto change = ItemChange::begin(*req.store, req.root, id, ItemChange::Kind::update);
  if (!change) return api_error_text(change.error(), 400);

  for (std::string_view key : {"title", "summary", "notes", "category", "content_type", "verifiable"})
    if (form_has(f, key)) json_set(meta, key, tidy_text(form_value(f, key)));
  for (std::string_view key : {"keywords", "tags"})
    if (form_has(f, key)) json_set(meta, key, strings_json(parse_tags(form_value(f, key))));
  if (form_has(f, "key_points"))
    json_set(meta, "key_points", strings_json(lines_list(form_value(f, "key_points"))));

  Json entities = Json::object();
  if (meta.contains("entities") && meta["entities"].is_object()) entities = meta["entities"];
  for (std::string_view kind : {"people", "organizations", "places"}) {
    std::string field = "entities_" + std::string(kind);
    if (form_has(f, field)) json_set(entities, kind, strings_json(entity_list(form_value(f, field))));
  }
  json_set(meta, "entities", std::move(entities));

  if (form_has(f, "text")) {
    std::string text = normalize_text(form_value(f, "text"));
    auto dir = item_dir(req.root, id, false);
    if (!dir) return api_error_text(dir.error(), 400);
    if (auto w = change->write(*dir / "content.txt", text); !w) return api_error_text(w.error(), 400);
    if (meta.contains("files") && meta["files"].is_object()) json_set(meta["files"], "text", "content.txt");
    json_set(meta, "text_chars", static_cast<std::uint64_t>(count_chars(text)));
  }
  json_set(meta, "edited_at", now_stamp());
  if (auto saved = save_meta(*held, *change, req.root, meta); !saved) return api_error_text(saved.error(), 400);
  change->done();
  return api_ok(one_member("item", std::move(meta)));
}

ApiReply action_delete(const ApiRequest& req) {
  if (form_value(req.fields, "confirm").empty())
    return api_error("Deleting needs confirm=1. Nothing was changed.", 400);
  std::vector<std::string> ids = form_values(req.fields, "ids[]");
  if (ids.empty()) ids.push_back(form_value(req.fields, "id"));
  Json trashed = Json::array();
  Json failed = Json::array();
  auto held = lock_for_change(*req.store, req.root);
  if (!held) return api_error_text(held.error(), 400);
  for (const auto& id : ids) {
    if (!id.empty() && trash_item(*held, req.root, id))
      trashed.push_back(id);
    else
      failed.push_back(id);
  }
  Json r = Json::object();
  r["trashed"] = std::move(trashed);
  r["failed"] = std::move(failed);
  r["note"] = "Moved to the trash folder. Restore from the Storage and Trash page if this was a mistake.";
  return api_ok(std::move(r));
}

ApiReply action_restore(const ApiRequest& req) {
  auto held = lock_for_change(*req.store, req.root);
  if (!held) return api_error_text(held.error(), 400);
  if (auto restored = restore_item(*held, req.root, form_value(req.fields, "id")); !restored)
    return api_error_text(restored.error(), 400);
  return api_ok(Json::object());
}

}  // namespace bc
