/*
 * Turns uploaded files and pasted text into new items, reruns the model on an existing item, and
 * sends an item to the configured push address. Each coroutine takes the capture mutex, then does
 * all its file and network work on the blocking pool through one helper. The helpers open an
 * ItemChange, write the item's files, and take the store lock with lock_for_change only around
 * save_meta; they call done only once the save has succeeded. Rerun and push reload the item under
 * that lock after their slow step, so edits made meanwhile survive and a trashed item stays
 * trashed. An upload goes on past a failed file and reports it beside the saved ones.
 */
#include "main/api_item_actions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "ai/apply.hpp"
#include "ai/summary.hpp"
#include "ai/usage.hpp"
#include "capture/file_capture.hpp"
#include "capture/push_client.hpp"
#include "extract/text.hpp"
#include "main/blocking.hpp"
#include "main/capture_mutex.hpp"
#include "platform/fs.hpp"
#include "store/item_files.hpp"
#include "store/item_change.hpp"
#include "store/items.hpp"
#include "text/unicode.hpp"

namespace bc {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view NO_FILE = "No file arrived.";
constexpr std::string_view REFUSED_TYPE = "That file type is not accepted.";
constexpr std::string_view NO_TEXT = "There is no text to store.";
// Given to the model in place of content when an item has neither stored text nor a description.
constexpr std::string_view NO_ITEM_TEXT = "(no text stored for this item)";
constexpr std::string_view PUSH_NOT_SET =
    "Set the push address and AI token on the Settings page first (the token comes from Wrenfield Tools, "
    "Manage, AI access).";

// Token counts and calls are summed; the model name is the last non-empty one, so a batch's total
// names the model of the latest file that reported one.
void add_usage(AiUsage& total, const AiUsage& more) {
  total.in += more.in;
  total.out += more.out;
  total.calls += more.calls;
  if (!more.model.empty()) total.model = more.model;
}

Json item_reply(Json meta, const AiUsage& usage) {
  Json r = Json::object();
  r["item"] = std::move(meta);
  r["usage"] = ai_usage(usage);
  return r;
}

// --- upload ----------------------------------------------------------------------------

struct UploadFields {
  std::string notes;
  std::vector<std::string> tags;
  // action_upload always overwrites this from the form's ai flag, so the default is only seen by
  // other constructions.
  bool ai = true;
  std::string title;
};

// An exact match of the extension against the list; the extension comes from file_ext of the
// sanitized name.
bool refused_type(std::string_view ext) {
  return std::find(REFUSED_UPLOAD_TYPES.begin(), REFUSED_UPLOAD_TYPES.end(), ext) !=
         REFUSED_UPLOAD_TYPES.end();
}

// Moves the received file (already on the disk) into the item folder and flushes both
// folders; a flushed copy when the rename cannot be done (another file system). On
// failure nothing is left at `to`; the received file stays where it is.
Result<void> move_into(const fs::path& from, const fs::path& to) {
  // Within one file system the rename is atomic; both folders are flushed so the new entry and the
  // removed one both reach the disk.
  if (::rename(from.c_str(), to.c_str()) == 0) {
    auto synced = sync_dir(to.parent_path());
    if (synced) synced = sync_dir(from.parent_path());
    if (synced) return {};
    ::rename(to.c_str(), from.c_str());
    return synced;
  }
  // EXDEV means the temporary file and the item folder are on different file systems, the one case
  // handled by copying; errno is read before any other call can change it.
  if (errno != EXDEV) return fail(to.string() + ": " + std::strerror(errno));
  auto src = open_regular(from);
  if (!src) return std::unexpected(src.error());
  // The copy is written and flushed through write_file_with before the source is unlinked, so a
  // failed copy leaves the received file in place.
  auto copied = write_file_with(to, [&](int fd) { return copy_all(src->get(), fd, to); });
  if (!copied) return std::unexpected(copied.error());
  ::unlink(from.c_str());
  return {};
}

// One uploaded file from the received part to the saved item. Blocks.
Result<CapturedItem> upload_one(const ApiRequest& req, const UploadedFile& up, const UploadFields& f) {
  // Name, extension and title all come from the sanitized name, never from the name the client
  // sent.
  const std::string safe = safe_file_name(up.file_name);
  const std::string ext = file_ext(safe);
  // A refused file is removed here, before any item id or folder exists.
  if (refused_type(ext)) {
    std::error_code ec;
    fs::remove(up.temp_path, ec);
    return fail(std::string(REFUSED_TYPE));
  }
  const std::string type = item_kind(safe, up.content_type);
  std::string title = f.title;
  if (title.empty()) {
    // Only the last extension is cut: "report.final.pdf" gives "report.final", and "README" stays
    // whole.
    auto dot = safe.rfind('.');
    title = dot == std::string::npos ? safe : safe.substr(0, dot);
  }
  Json meta = new_item_meta(type, title, safe);
  json_set(meta, "notes", f.notes);
  json_set(meta, "tags", strings_json(f.tags));
  json_set(meta, "original_name", safe);

  auto change = ItemChange::begin(*req.store, req.root, json_str(meta, "id"), ItemChange::Kind::create);
  if (!change) return std::unexpected(change.error());
  auto dir = item_dir(req.root, json_str(meta, "id"), true);
  if (!dir) return std::unexpected(dir.error());
  // A file without an extension is stored as "original.bin"; for "scan.png" it is "original.png".
  const std::string stored = "original." + (ext.empty() ? std::string("bin") : ext);
  const fs::path target = *dir / stored;
  auto moved = move_into(up.temp_path, target);
  if (!moved) return std::unexpected(moved.error());
  // Recorded only after the move succeeded, so the meta never names a file that is not there.
  meta_files(meta)["original"] = stored;

  auto captured =
      capture_file(*req.store, *change, std::move(meta), AiUsage{}, req.config, req.root, target, safe, f.ai);
  // On failure the change is left without done, and action_upload unlinks the received file.
  if (captured) change->done();
  return captured;
}

// --- text ------------------------------------------------------------------------------

// The first 80 characters of `text` with every run of white space made one space. A
// prefix of the text gives a prefix of that (a run it cuts short still becomes its one
// space), so only a prefix long enough for 80 characters is rewritten, never the whole.
std::string spaced_title(std::string_view text) {
  constexpr std::size_t TITLE_CHARS = 80;
  // The head grows 320, 1280, 5120 characters until it reaches the text's end or collapses to at
  // least 80; for example, 320 characters collapsing to 50 leaves the loop for 1280 on the next
  // round.
  for (std::size_t chars = 4 * TITLE_CHARS;; chars *= 4) {
    const std::string_view head = cut_chars(text, chars);
    const std::string spaced = SPACE_RE().replace_all(head, " ");
    if (head.size() == text.size() || count_chars(spaced) >= TITLE_CHARS)
      return std::string(cut_chars(spaced, TITLE_CHARS));
  }
}

Result<CapturedItem> store_text_item(const ApiRequest& req) {
  std::string title = form_text(req.fields, "title");
  const std::string notes_field = form_text(req.fields, "notes");
  const auto tags = parse_tags(form_value(req.fields, "tags"));
  const bool ai = form_flag(req.fields, "ai");

  // The text is normalized before the empty check, so a paste of only white space is refused with
  // NO_TEXT.
  std::string cleaned = normalize_text(form_view(req.fields, "text"));
  if (cleaned.empty()) return fail(std::string(NO_TEXT));
  if (title.empty()) title = spaced_title(cleaned);

  Json meta = new_item_meta("text", title, "pasted text");
  json_set(meta, "notes", notes_field);
  json_set(meta, "tags", strings_json(tags));

  auto change = ItemChange::begin(*req.store, req.root, json_str(meta, "id"), ItemChange::Kind::create);
  if (!change) return std::unexpected(change.error());
  auto dir = item_dir(req.root, json_str(meta, "id"), true);
  if (!dir) return std::unexpected(dir.error());
  auto written = write_file(*dir / "content.txt", cleaned);
  if (!written) return std::unexpected(written.error());
  meta_files(meta)["text"] = "content.txt";
  // Both counts are taken here because cleaned is moved into the model input further down.
  json_set(meta, "text_chars", static_cast<std::uint64_t>(count_chars(cleaned)));
  json_set(meta, "size", static_cast<std::uint64_t>(cleaned.size()));
  // Marked captured first; without the model step it becomes stored at once, otherwise run_ai_step
  // decides the status.
  set_status(meta, ItemStatus::captured);

  AiUsage usage;
  CaptureNotes notes;
  if (ai) {
    run_ai_step(AiInput(AiInput::Text{std::move(cleaned)}), req.config, req.root, meta, usage, notes);
  } else {
    set_status(meta, ItemStatus::stored);
  }
  json_set(meta, "ai", ai_usage(usage));
  json_set(meta, "error", join_notes(notes));
  // The store lock is taken only after the model step, so a slow model call never holds up other
  // changes.
  auto held = lock_for_change(*req.store, req.root);
  if (!held) return std::unexpected(held.error());
  auto saved = save_meta(*held, *change, req.root, meta);
  if (!saved) return std::unexpected(saved.error());
  change->done();
  return CapturedItem{std::move(meta), std::move(usage)};
}

// --- rerun -----------------------------------------------------------------------------

AiInput rerun_input(const Json& meta, const fs::path& dir, std::string text) {
  const std::string type = json_str(meta, "type");
  std::string original = file_role(meta, "original");
  // A name that plain_file_name rejects is cleared, so neither the PDF branch nor the image branch
  // joins it to dir.
  if (!plain_file_name(original)) original.clear();
  // The check lowercases first, so ".PDF" also matches; a file missing or over AI_PDF_MAX_BYTES
  // makes file_size's result skip to the text fallbacks.
  if (type == "document" && to_lower(original).ends_with(".pdf")) {
    std::error_code ec;
    auto size = fs::file_size(dir / original, ec);
    if (!ec && size <= AI_PDF_MAX_BYTES) return AiInput(AiInput::Pdf{dir / original, std::move(text)});
  }
  if (type == "image" && !original.empty()) {
    std::string mime = image_mime(original);
    if (!mime.empty()) return AiInput(AiInput::Image{dir / original, std::move(mime)});
  }
  // Fallback order: stored text, then the description, then NO_ITEM_TEXT, so the model always gets
  // some input.
  if (!text.empty()) return AiInput(AiInput::Text{std::move(text)});
  std::string description = json_str(meta, "description");
  if (!description.empty()) return AiInput(AiInput::Text{std::move(description)});
  return AiInput(AiInput::Text{std::string(NO_ITEM_TEXT)});
}

Result<CapturedItem> rerun_item(const ApiRequest& req) {
  const std::string id = form_value(req.fields, "id");
  auto meta = load_meta(req.root, id);
  if (!meta) return fail(std::string(ITEM_NOT_FOUND));
  auto dir = item_dir(req.root, id, false);
  if (!dir) return std::unexpected(dir.error());
  AiInput input = rerun_input(*meta, *dir, read_content(req.root, id));

  AiUsage usage;
  // The model runs on the copy loaded above, with no store lock held.
  auto result = ai_summarize(*meta, req.config, std::move(input), usage);
  if (!result) return std::unexpected(Error{std::move(result.error().message)});

  // The model's answer goes onto the record as it is now, under the store lock: an edit
  // made while the model worked stays, and an item trashed meanwhile is not brought back.
  auto held = lock_for_change(*req.store, req.root);
  if (!held) return std::unexpected(held.error());
  meta = item_exists(req.root, id) ? load_meta(req.root, id) : std::nullopt;
  if (!meta) return fail(std::string(ITEM_NOT_FOUND));
  auto change = ItemChange::begin(*req.store, req.root, id, ItemChange::Kind::update);
  if (!change) return std::unexpected(change.error());
  apply_ai_result(req.root, *meta, *result, &*change);
  // Success clears any earlier error, and the usage stored on the item is this run's alone, not
  // added to earlier runs.
  set_status(*meta, ItemStatus::done);
  json_set(*meta, "error", "");
  json_set(*meta, "ai", ai_usage(usage));
  auto saved = save_meta(*held, *change, req.root, *meta);
  if (!saved) return std::unexpected(saved.error());
  change->done();
  return CapturedItem{std::move(*meta), std::move(usage)};
}

// --- push ------------------------------------------------------------------------------

Result<Json> push_item(const ApiRequest& req) {
  const std::string id = form_value(req.fields, "id");
  const std::string url = trim(req.config.web_push_url);
  const std::string token = trim(req.config.web_push_token);
  // Both settings are trimmed first, so an address or token of only spaces counts as unset.
  if (url.empty() || token.empty()) return fail(std::string(PUSH_NOT_SET));
  auto meta = load_meta(req.root, id);
  if (!meta) return fail(std::string(ITEM_NOT_FOUND));
  auto dir = item_dir(req.root, id, false);
  if (!dir) return std::unexpected(dir.error());
  // The network push runs without the store lock; the item is reloaded afterwards for the same
  // reason as in rerun_item.
  auto accepted = push_to_endpoint(*meta, *dir, url, token);
  if (!accepted) return std::unexpected(accepted.error());

  auto held = lock_for_change(*req.store, req.root);
  if (!held) return std::unexpected(held.error());
  meta = item_exists(req.root, id) ? load_meta(req.root, id) : std::nullopt;
  if (!meta) return fail(std::string(ITEM_NOT_FOUND));
  auto change = ItemChange::begin(*req.store, req.root, id, ItemChange::Kind::update);
  if (!change) return std::unexpected(change.error());
  json_set(*meta, "pushed_at", now_stamp());
  json_set(*meta, "pushed_id", accepted->web_id);
  auto saved = save_meta(*held, *change, req.root, *meta);
  if (!saved) return std::unexpected(saved.error());
  change->done();
  Json r = Json::object();
  r["web_id"] = std::move(accepted->web_id);
  r["files"] = std::move(accepted->files);
  return r;
}

}  // namespace

asio::awaitable<ApiReply> action_upload(std::shared_ptr<AppState> state, ApiRequest& req) {
  if (req.uploads.empty()) co_return api_error(NO_FILE, 400);

  std::vector<Json> items;
  std::vector<std::string> errors;
  AiUsage total;
  for (const UploadedFile& up : req.uploads) {
    // The mutex is taken and released once per file, so other captures can run between the files
    // of one upload.
    auto guard = co_await state->capture_mutex().lock();
    UploadFields f;
    f.notes = form_text(req.fields, "notes");
    f.tags = parse_tags(form_value(req.fields, "tags"));
    f.ai = form_flag(req.fields, "ai");
    f.title = form_text(req.fields, "title");
    auto done = co_await run_blocking([&] {
      auto one = upload_one(req, up, f);
      // A file that did not become an item leaves nothing behind.
      if (!one) ::unlink(up.temp_path.c_str());
      return one;
    });
    if (done) {
      add_usage(total, done->usage);
      items.push_back(std::move(done->meta));
    } else {
      errors.push_back(up.file_name + ": " + done.error().message);
    }
  }

  // Only when every file failed is the whole request an error; otherwise the failures travel in
  // "errors" beside the items.
  if (items.empty()) co_return api_error_owned(join_notes(errors), 400);
  Json r = Json::object();
  // Copied before the list is moved from, so "item" holds the first saved file's meta.
  Json first = items.front();
  Json list = Json::array();
  for (auto& m : items) list.push_back(std::move(m));
  r["items"] = std::move(list);
  r["item"] = std::move(first);
  r["errors"] = strings_json(errors);
  r["usage"] = ai_usage(total);
  co_return api_ok(std::move(r));
}

asio::awaitable<ApiReply> action_text(std::shared_ptr<AppState> state, ApiRequest& req) {
  auto guard = co_await state->capture_mutex().lock();
  auto done = co_await run_blocking([&] { return store_text_item(req); });
  if (!done) co_return api_error_text(std::move(done.error()), 400);
  co_return api_ok(item_reply(std::move(done->meta), done->usage));
}

asio::awaitable<ApiReply> action_rerun(std::shared_ptr<AppState> state, ApiRequest& req) {
  auto guard = co_await state->capture_mutex().lock();
  auto done = co_await run_blocking([&] { return rerun_item(req); });
  // Rerun and push failures answer 500, while text and upload failures answer 400.
  if (!done) co_return api_error_text(std::move(done.error()), 500);
  co_return api_ok(item_reply(std::move(done->meta), done->usage));
}

asio::awaitable<ApiReply> action_push(std::shared_ptr<AppState> state, ApiRequest& req) {
  auto guard = co_await state->capture_mutex().lock();
  auto done = co_await run_blocking([&] { return push_item(req); });
  if (!done) co_return api_error_text(std::move(done.error()), 500);
  co_return api_ok(std::move(*done));
}

}  // namespace bc
