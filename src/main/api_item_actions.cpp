#include "main/api_item_actions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "ai/apply.hpp"
#include "ai/summary.hpp"
#include "ai/usage.hpp"
#include "capture/file_capture.hpp"
#include "extract/text.hpp"
#include "main/blocking.hpp"
#include "main/capture_mutex.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "store/http_client.hpp"
#include "store/item_files.hpp"
#include "store/items.hpp"
#include "store/unicode.hpp"

namespace bc {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view NO_FILE = "No file arrived.";
constexpr std::string_view REFUSED_TYPE = "That file type is not accepted.";
constexpr std::string_view NO_TEXT = "There is no text to store.";
constexpr std::string_view NO_ITEM_TEXT = "(no text stored for this item)";
constexpr std::string_view PUSH_NOT_SET =
    "Set the push address and AI token on the Settings page first (the token comes from Wrenfield Tools, "
    "Manage, AI access).";
constexpr std::string_view PUSH_TOKEN_HEADER = "X-WF-AI-Token";
constexpr auto PUSH_TIMEOUT = std::chrono::seconds(900);
// The endpoint answers with a small JSON record.
constexpr std::uint64_t PUSH_ANSWER_MAX_BYTES = 16ull << 20;

std::string errno_text(const fs::path& path) { return path.string() + ": " + std::strerror(errno); }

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
  bool ai = true;
  std::string title;
};

bool refused_type(std::string_view ext) {
  return std::find(REFUSED_UPLOAD_TYPES.begin(), REFUSED_UPLOAD_TYPES.end(), ext) !=
         REFUSED_UPLOAD_TYPES.end();
}

// Moves the received file (already on the disk) into the item folder and flushes both
// folders; a flushed copy when the rename cannot be done (another file system). On
// failure nothing is left at `to`; the received file stays where it is.
Result<void> move_into(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) {
    auto synced = sync_dir(to.parent_path());
    if (synced) synced = sync_dir(from.parent_path());
    if (synced) return {};
    ::rename(to.c_str(), from.c_str());
    return synced;
  }
  if (errno != EXDEV) return fail(errno_text(to));
  auto src = open_regular(from);
  if (!src) return std::unexpected(src.error());
  auto copied = write_file_with(to, [&](int fd) { return copy_all(src->get(), fd, to); });
  if (!copied) return std::unexpected(copied.error());
  ::unlink(from.c_str());
  return {};
}

// One uploaded file from the received part to the saved item. Blocks.
Result<CapturedItem> upload_one(const ApiRequest& req, const UploadedFile& up, const UploadFields& f) {
  const std::string safe = safe_file_name(up.file_name);
  const std::string ext = file_ext(safe);
  if (refused_type(ext)) {
    std::error_code ec;
    fs::remove(up.temp_path, ec);
    return fail(std::string(REFUSED_TYPE));
  }
  const std::string type = item_kind(safe, up.content_type);
  std::string title = f.title;
  if (title.empty()) {
    auto dot = safe.rfind('.');
    title = dot == std::string::npos ? safe : safe.substr(0, dot);
  }
  Json meta = new_item_meta(type, title, safe);
  json_set(meta, "notes", f.notes);
  json_set(meta, "tags", strings_json(f.tags));
  json_set(meta, "original_name", safe);

  auto change = ItemChange::begin(req.root, json_str(meta, "id"), ItemChange::Kind::create);
  if (!change) return std::unexpected(change.error());
  auto dir = item_dir(req.root, json_str(meta, "id"), true);
  if (!dir) return std::unexpected(dir.error());
  const std::string stored = "original." + (ext.empty() ? std::string("bin") : ext);
  const fs::path target = *dir / stored;
  auto moved = move_into(up.temp_path, target);
  if (!moved) return std::unexpected(moved.error());
  meta_files(meta)["original"] = stored;

  auto captured =
      capture_file(*req.store, *change, std::move(meta), AiUsage{}, req.config, req.root, target, safe, f.ai);
  if (captured) change->done();
  return captured;
}

// --- text ------------------------------------------------------------------------------

// The first 80 characters of `text` with every run of white space made one space. A
// prefix of the text gives a prefix of that (a run it cuts short still becomes its one
// space), so only a prefix long enough for 80 characters is rewritten, never the whole.
std::string spaced_title(std::string_view text) {
  constexpr std::size_t TITLE_CHARS = 80;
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

  std::string cleaned = normalize_text(form_view(req.fields, "text"));
  if (cleaned.empty()) return fail(std::string(NO_TEXT));
  if (title.empty()) title = spaced_title(cleaned);

  Json meta = new_item_meta("text", title, "pasted text");
  json_set(meta, "notes", notes_field);
  json_set(meta, "tags", strings_json(tags));

  auto change = ItemChange::begin(req.root, json_str(meta, "id"), ItemChange::Kind::create);
  if (!change) return std::unexpected(change.error());
  auto dir = item_dir(req.root, json_str(meta, "id"), true);
  if (!dir) return std::unexpected(dir.error());
  auto written = write_file(*dir / "content.txt", cleaned);
  if (!written) return std::unexpected(written.error());
  meta_files(meta)["text"] = "content.txt";
  json_set(meta, "text_chars", static_cast<std::uint64_t>(count_chars(cleaned)));
  json_set(meta, "size", static_cast<std::uint64_t>(cleaned.size()));
  json_set(meta, "status", "captured");

  AiUsage usage;
  CaptureNotes notes;
  if (ai) {
    run_ai_step(AiInput(AiInput::Text{std::move(cleaned)}), req.config, req.root, meta, usage, notes);
  } else {
    json_set(meta, "status", "stored");
  }
  json_set(meta, "ai", ai_usage(usage));
  json_set(meta, "error", join_notes(notes));
  const StoreLock held = req.store->lock();
  auto saved = save_meta(held, *change, req.root, meta);
  if (!saved) return std::unexpected(saved.error());
  change->done();
  return CapturedItem{std::move(meta), std::move(usage)};
}

// A `files` value names a file in the item folder; anything that would reach outside it
// is no file of the item and is not sent.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// --- rerun -----------------------------------------------------------------------------

AiInput rerun_input(const Json& meta, const fs::path& dir, std::string text) {
  const std::string type = json_str(meta, "type");
  std::string original = file_role(meta, "original");
  if (!plain_file_name(original)) original.clear();
  if (type == "document" && to_lower(original).ends_with(".pdf")) {
    std::error_code ec;
    auto size = fs::file_size(dir / original, ec);
    if (!ec && size <= AI_PDF_MAX_BYTES) return AiInput(AiInput::Pdf{dir / original, std::move(text)});
  }
  if (type == "image" && !original.empty()) {
    std::string mime = image_mime(original);
    if (!mime.empty()) return AiInput(AiInput::Image{dir / original, std::move(mime)});
  }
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
  auto result = ai_summarize(*meta, req.config, std::move(input), usage);
  if (!result) return std::unexpected(Error{std::move(result.error().message)});

  // The model's answer goes onto the record as it is now, under the store lock: an edit
  // made while the model worked stays, and an item trashed meanwhile is not brought back.
  const StoreLock held = req.store->lock();
  meta = item_exists(req.root, id) ? load_meta(req.root, id) : std::nullopt;
  if (!meta) return fail(std::string(ITEM_NOT_FOUND));
  auto change = ItemChange::begin(req.root, id, ItemChange::Kind::update);
  if (!change) return std::unexpected(change.error());
  apply_ai_result(req.root, *meta, *result, &*change);
  json_set(*meta, "status", "done");
  json_set(*meta, "error", "");
  json_set(*meta, "ai", ai_usage(usage));
  auto saved = save_meta(held, *change, req.root, *meta);
  if (!saved) return std::unexpected(saved.error());
  change->done();
  return CapturedItem{std::move(*meta), std::move(usage)};
}

// --- push ------------------------------------------------------------------------------

std::string form_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("Could not prepare the push: ") + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string random_boundary() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "----BramblecoveForm%016llx%016llx",
                static_cast<unsigned long long>(random_u64()), static_cast<unsigned long long>(random_u64()));
  return buf;
}

// The body is put together in an unnamed temporary file (gone from the folder at once, so
// nothing is left behind) and streamed to the endpoint from there: a push of many large
// files is never held in memory.
Result<UniqueFd> body_file_for(PushForm& form, std::string_view boundary) {
  std::string tmpl = (temp_dir() / "bramblecove-push-XXXXXX").string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(std::string("Could not prepare the push: ") + std::strerror(errno));
  ::unlink(tmpl.c_str());
  auto written = write_push_body(form, boundary, fd.get());
  if (!written) return std::unexpected(written.error());
  return fd;
}

Result<Json> push_item(const ApiRequest& req) {
  const std::string id = form_value(req.fields, "id");
  const std::string url = trim(req.config.web_push_url);
  const std::string token = trim(req.config.web_push_token);
  if (url.empty() || token.empty()) return fail(std::string(PUSH_NOT_SET));
  auto meta = load_meta(req.root, id);
  if (!meta) return fail(std::string(ITEM_NOT_FOUND));
  auto dir = item_dir(req.root, id, false);
  if (!dir) return std::unexpected(dir.error());

  PushForm form = push_meta_part({}, dump_compact(*meta));
  if (auto files = meta->find("files"); files != meta->end() && files->is_object()) {
    for (const auto& [role, value] : files->items()) {
      if (!value.is_string()) continue;
      const std::string name = value.get<std::string>();
      if (!plain_file_name(name)) continue;
      const fs::path path = *dir / name;
      auto opened = open_regular_errno(path);
      if (!opened) {
        const int err = opened.error();
        // Out of descriptors or memory the push cannot be whole; any other failure means
        // there is no regular file of that name to send.
        if (err == EMFILE || err == ENFILE || err == ENOMEM)
          return fail(path.string() + ": " + std::strerror(err));
        continue;
      }
      UniqueFd fd = std::move(*opened);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return fail(errno_text(path));
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > PUSH_MAX_FILE_BYTES) continue;
      PushFormPart part;
      part.name = role;
      part.filename = name;
      part.file = std::move(fd);
      part.size = size;
      form.push_back(std::move(part));
    }
  }

  const std::string boundary = random_boundary();
  auto body = body_file_for(form, boundary);
  if (!body) return std::unexpected(body.error());
  HttpRequest request;
  request.method = "POST";
  request.url = push_import_url(url);
  request.headers.push_back(HttpHeader{"Content-Type", "multipart/form-data; boundary=" + boundary});
  request.headers.push_back(HttpHeader{std::string(PUSH_TOKEN_HEADER), token});
  request.timeout = PUSH_TIMEOUT;
  request.body_file = "/proc/self/fd/" + std::to_string(body->get());
  request.max_body_bytes = PUSH_ANSWER_MAX_BYTES;
  // A status with a body that broke off goes on as an answer that is not JSON.
  request.keep_cut_answer = true;
  auto answer = http_client().send(request);
  if (!answer) return fail(answer.error().message);

  auto parsed = parse_json(answer->body);
  const auto status = static_cast<std::uint16_t>(answer->status);
  if (!parsed) return fail(push_not_json_error(status));
  auto member = [&](const char* key) -> Json {
    if (!parsed->is_object()) return nullptr;
    auto it = parsed->find(key);
    return it == parsed->end() ? Json(nullptr) : *it;
  };
  const Json ok = member("ok");
  if (answer->status == 200 && ok.is_boolean() && ok.get<bool>()) {
    Json web_id = member("id");
    const StoreLock held = req.store->lock();
    meta = item_exists(req.root, id) ? load_meta(req.root, id) : std::nullopt;
    if (!meta) return fail(std::string(ITEM_NOT_FOUND));
    auto change = ItemChange::begin(req.root, id, ItemChange::Kind::update);
    if (!change) return std::unexpected(change.error());
    json_set(*meta, "pushed_at", now_stamp());
    json_set(*meta, "pushed_id", web_id);
    auto saved = save_meta(held, *change, req.root, *meta);
    if (!saved) return std::unexpected(saved.error());
    change->done();
    Json r = Json::object();
    r["web_id"] = std::move(web_id);
    r["files"] = member("files");
    return r;
  }
  const Json error = member("error");
  if (error.is_string()) return fail(error.get<std::string>());
  return fail("HTTP " + std::to_string(answer->status));
}

}  // namespace

PushForm push_meta_part(PushForm form, std::string meta_json) {
  PushFormPart part;
  part.name = "meta";
  part.data = std::move(meta_json);
  form.push_back(std::move(part));
  return form;
}

Result<void> write_push_body(PushForm& form, std::string_view boundary, int out) {
  std::vector<char> buf(64 * 1024);
  for (auto& part : form) {
    std::string head = "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
                       form_quoted(part.name) + "\"";
    if (!part.filename.empty()) head += "; filename=\"" + form_quoted(part.filename) + "\"";
    head += "\r\n\r\n";
    if (auto w = write_all(out, head); !w) return w;
    if (part.file) {
      // Exactly the examined length: a file that grew meanwhile is cut there, one that
      // shrank makes the push fail rather than send a body of the wrong length.
      std::uint64_t left = part.size;
      while (left > 0) {
        ssize_t n = ::read(part.file->get(), buf.data(), std::min<std::uint64_t>(buf.size(), left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Could not read " + part.filename + ": " + std::strerror(errno));
        if (n == 0) return fail("Could not read " + part.filename + ": it became shorter while being sent");
        if (auto w = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
        left -= static_cast<std::uint64_t>(n);
      }
    } else if (auto w = write_all(out, part.data); !w) {
      return w;
    }
    if (auto w = write_all(out, "\r\n"); !w) return w;
  }
  if (auto w = write_all(out, "--" + std::string(boundary) + "--\r\n"); !w) return w;
  return {};
}

std::string push_import_url(std::string_view push_url) {
  std::string url = trim(push_url);
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "action=import";
  return url;
}

asio::awaitable<ApiReply> action_upload(std::shared_ptr<AppState> state, ApiRequest& req) {
  if (req.uploads.empty()) co_return api_error(NO_FILE, 400);

  std::vector<Json> items;
  std::vector<std::string> errors;
  AiUsage total;
  for (const UploadedFile& up : req.uploads) {
    auto guard = co_await state->capture_mutex->lock();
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

  if (items.empty()) co_return api_error_owned(join_notes(errors), 400);
  Json r = Json::object();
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
  auto guard = co_await state->capture_mutex->lock();
  auto done = co_await run_blocking([&] { return store_text_item(req); });
  if (!done) co_return api_error_text(std::move(done.error()), 400);
  co_return api_ok(item_reply(std::move(done->meta), done->usage));
}

asio::awaitable<ApiReply> action_rerun(std::shared_ptr<AppState> state, ApiRequest& req) {
  auto guard = co_await state->capture_mutex->lock();
  auto done = co_await run_blocking([&] { return rerun_item(req); });
  if (!done) co_return api_error_text(std::move(done.error()), 500);
  co_return api_ok(item_reply(std::move(done->meta), done->usage));
}

asio::awaitable<ApiReply> action_push(std::shared_ptr<AppState> state, ApiRequest& req) {
  auto guard = co_await state->capture_mutex->lock();
  auto done = co_await run_blocking([&] { return push_item(req); });
  if (!done) co_return api_error_text(std::move(done.error()), 500);
  co_return api_ok(std::move(*done));
}

}  // namespace bc
