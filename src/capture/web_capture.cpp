#include "capture/web_capture.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include "ai/usage.hpp"
#include "extract/html_reader.hpp"
#include "extract/text.hpp"
#include "extract/thumbnail.hpp"
#include "platform/ascii.hpp"
#include "platform/fs.hpp"
#include "net/http_client.hpp"
#include "store/item_files.hpp"
#include "store/item_change.hpp"
#include "store/items.hpp"
#include "text/json.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bc {

namespace {

constexpr std::string_view NO_BROWSER_NOTE =
    "No Edge or Chrome was found, so the page was downloaded without a screenshot. Set the browser path on "
    "the "
    "Settings page.";
constexpr std::string_view FALLBACK_NOTE = "The page text came from a plain download instead of the browser.";

constexpr auto PROBE_TIMEOUT = 30s;
constexpr auto LINKED_FILE_TIMEOUT = 900s;
constexpr auto PAGE_TIMEOUT = 60s;
constexpr auto PREVIEW_TIMEOUT = 20s;
// A preview image this small is a tracking pixel or a placeholder, not a picture.
constexpr std::uint64_t PREVIEW_MIN_BYTES = 1000;

// Bytes each download may bring in, counted after decoding. Pages are far smaller than
// the page cap (PAGE_MAX_BYTES, which the browser's reads keep to as well); a linked file
// may be as large as an upload (the "4G" the settings show).
constexpr std::uint64_t PREVIEW_MAX_BYTES = 20ull << 20;
constexpr std::uint64_t LINKED_FILE_MAX_BYTES = 4ull << 30;

std::string page_too_large_note(std::uint64_t cap) {
  return "The page is larger than " + size_cap_text(cap) + ".";
}

std::string fetch_failed_note(const HttpError& e) {
  if (e.kind == HttpErrorKind::TooLarge) return page_too_large_note(PAGE_MAX_BYTES);
  return "The page could not be fetched: " + e.message;
}

HttpResult<HttpResponse> fetch_page(const HttpClient& client, const std::string& address) {
  HttpRequest req;
  req.url = address;
  req.timeout = PAGE_TIMEOUT;
  req.max_body_bytes = PAGE_MAX_BYTES;
  return client.send(req);
}

std::string content_type_of(const HttpResponse& res) {
  auto v = res.header("content-type");
  return v ? visible_content_type(*v) : std::string();
}

// The page read for the item, its files written.
struct StoredPage {
  PageInfo info;
  std::string title;  // the item's title before any AI title
  std::string text;   // the item text; content.txt holds it when it is not empty
  bool screenshot_thumb = false;
};

// A preview image stored as `lead` in the item folder.
struct PreviewImage {
  std::string lead;
  bool thumb = false;  // thumb.jpg was made from it
};

// The item being made and the page as the methods so far brought it in.
struct WebRecord {
  Json meta;
  CaptureNotes notes;
  PageLoad page;
};

// The one place the outcomes of the steps reach the item's meta, in the order the keys
// are first set.

void apply_outcome(Json& meta, const LinkedFile& file) {
  json_set(meta, "type", file.type);
  json_set(meta, "title", file.name);
  json_set(meta, "original_name", file.name);
  json_set(meta, "linked_file", true);
  json_set(meta, "final_url", file.final_url);
  json_set(meta_files(meta), "original", file.stored);
}

// What a later method leaves unset keeps what an earlier one brought.
void apply_outcome(WebRecord& rec, PageLoad load) {
  if (load.http_code) json_set(rec.meta, "http_code", *load.http_code);
  for (auto& n : load.notes) rec.notes.push_back(std::move(n));
  if (load.html) rec.page.html = std::move(load.html);
  if (!load.url.empty()) rec.page.url = std::move(load.url);
  if (!load.browser_text.empty()) rec.page.browser_text = std::move(load.browser_text);
  if (!load.browser_title.empty()) rec.page.browser_title = std::move(load.browser_title);
  if (load.screenshot) rec.page.screenshot = std::move(load.screenshot);
  if (load.too_large) rec.page.too_large = true;
}

void apply_outcome(WebRecord& rec, const StoredPage& stored) {
  Json& meta = rec.meta;
  json_set(meta, "final_url", rec.page.url);
  json_set(meta, "title", stored.title);
  json_set(meta, "description", stored.info.description);
  json_set(meta, "author", stored.info.author);
  json_set(meta, "published", stored.info.published);
  json_set(meta, "lang", stored.info.lang);
  json_set(meta, "headings", strings_json(stored.info.headings));
  json_set(meta, "links", stored.info.links);
  Json images = Json::array();
  for (const auto& img : stored.info.images) {
    Json o = Json::object();
    o["src"] = img.src;
    o["alt"] = img.alt;
    images.push_back(std::move(o));
  }
  json_set(meta, "images", std::move(images));
  const std::string& html = rec.page.html ? *rec.page.html : std::string();
  if (!html.empty()) {
    json_set(meta_files(meta), "html", "page.html");
    json_set(meta, "size", static_cast<std::uint64_t>(html.size()));
  }
  if (!stored.text.empty()) {
    json_set(meta_files(meta), "text", "content.txt");
    json_set(meta, "text_chars", static_cast<std::uint64_t>(count_chars(stored.text)));
  }
  if (rec.page.screenshot) {
    json_set(meta_files(meta), "screenshot", *rec.page.screenshot);
    if (stored.screenshot_thumb) json_set(meta_files(meta), "thumb", "thumb.jpg");
  }
}

void apply_outcome(Json& meta, const PreviewImage& preview) {
  json_set(meta_files(meta), "lead", preview.lead);
  if (preview.thumb) json_set(meta_files(meta), "thumb", "thumb.jpg");
}

// Reads the page the methods brought in and writes page.html, content.txt and the
// screenshot's thumbnail.
Result<StoredPage> store_page(const WebCaptureContext& ctx, const PageLoad& page, const std::string& source) {
  const std::string& html = page.html ? *page.html : std::string();
  StoredPage out;
  out.info = read_html(html, page.url);
  // Without a title the item is named by its source, which an AI title may then replace.
  out.title = tidy_text(
      !out.info.title.empty() ? out.info.title : (!page.browser_title.empty() ? page.browser_title : source));
  if (!html.empty()) {
    if (auto w = write_file(ctx.dir / "page.html", html); !w) return std::unexpected(w.error());
  }
  out.text = choose_item_text(out.info.text, page.browser_text);
  if (!out.text.empty()) {
    if (auto w = write_file(ctx.dir / "content.txt", out.text); !w) return std::unexpected(w.error());
  }
  if (page.screenshot)
    out.screenshot_thumb = make_thumbnail(ctx.dir / *page.screenshot, ctx.dir / "thumb.jpg");
  return out;
}

// Fetches the page's preview image into lead.<ext>, and its thumbnail when `need_thumb`;
// every failure is silent.
std::optional<PreviewImage> preview_image(const WebCaptureContext& ctx, const std::string& src,
                                          bool need_thumb) {
  HttpRequest req;
  req.url = src;
  req.timeout = PREVIEW_TIMEOUT;
  req.max_body_bytes = PREVIEW_MAX_BYTES;
  auto res = ctx.client.send(req);
  if (!res || res->status != 200) return std::nullopt;
  const std::string type = content_type_of(*res);
  if (!type.starts_with("image/") || res->body.size() <= PREVIEW_MIN_BYTES) return std::nullopt;
  PreviewImage out{"lead." + lead_image_ext(type)};
  if (!write_file(ctx.dir / out.lead, res->body)) return std::nullopt;
  out.thumb = need_thumb && make_thumbnail(ctx.dir / out.lead, ctx.dir / "thumb.jpg");
  return out;
}

// What the model is given for a page: its text, else its description, else a line saying
// there was none.
std::string ai_page_text(const StoredPage& stored) {
  if (!stored.text.empty()) return stored.text;
  if (!stored.info.description.empty()) return stored.info.description;
  std::string joined;
  for (const auto& h : stored.info.headings) {
    if (!joined.empty()) joined += " | ";
    joined += h;
  }
  return "(The page returned no readable text. Headings: " + joined + ")";
}

// Without a browser the page is downloaded, and the item says why there is no screenshot.
PageLoad plain_download_without_browser(const WebCaptureContext& ctx) {
  PageLoad load = plain_download(ctx);
  load.notes.emplace(load.notes.begin(), NO_BROWSER_NOTE);
  return load;
}

// The plain download after a method that brought no page text.
PageLoad fallback_download(const WebCaptureContext& ctx) {
  PageLoad load = plain_download(ctx);
  if (load.html) load.notes.emplace_back(FALLBACK_NOTE);
  return load;
}

Result<CapturedItem> capture_url_steps(ItemStore& store, const Config& config, const fs::path& root,
                                       std::string_view url, std::string_view notes,
                                       const std::vector<std::string>& tags, bool screenshot, bool ai,
                                       const WebCaptureOptions& options) {
  const auto parsed = web_address(url);
  if (!parsed) return fail(std::string(NOT_A_WEB_ADDRESS));

  WebRecord rec{new_item_meta("url", "", typed_address(url)), {}, {}};
  json_set(rec.meta, "notes", std::string(notes));
  json_set(rec.meta, "tags", strings_json(tags));
  auto change = ItemChange::begin(store, root, json_str(rec.meta, "id"), ItemChange::Kind::create);
  if (!change) return std::unexpected(change.error());
  auto dir_res = item_dir(root, json_str(rec.meta, "id"), true);
  if (!dir_res) return std::unexpected(dir_res.error());
  const HttpClient client = http_client();
  const WebCaptureContext ctx{config, root, *dir_res, *parsed, client, screenshot, ai, options};
  AiUsage usage;

  // The methods in order: a linked file, the page in a browser, a plain download.
  const std::string probe_type = probe_content_type(ctx);
  if (is_linked_file_type(probe_type)) {
    auto file = fetch_linked_file(ctx, probe_type);
    if (!file) return std::unexpected(file.error());
    apply_outcome(rec.meta, *file);
    auto captured = capture_file(store, *change, std::move(rec.meta), std::move(usage), config, root,
                                 ctx.dir / file->stored, file->name, ai, options.services);
    if (captured) change->done();
    return captured;
  }

  rec.page.url = ctx.address;
  const auto browser = options.browser_places ? find_browser(config.browser_path, *options.browser_places)
                                              : find_browser(config.browser_path);
  apply_outcome(rec, browser ? browser_page(ctx, *browser) : plain_download_without_browser(ctx));
  // A page past the cap is not fetched again: a plain download of it would be as large, or
  // not the page the browser showed.
  if (!rec.page.too_large && trim_view(rec.page.html.value_or("")).empty())
    apply_outcome(rec, fallback_download(ctx));

  auto stored = store_page(ctx, rec.page, json_str(rec.meta, "source"));
  if (!stored) return std::unexpected(stored.error());
  apply_outcome(rec, *stored);

  if (!stored->info.images.empty() && stored->info.images.front().alt == "og:image") {
    if (auto preview =
            preview_image(ctx, stored->info.images.front().src, file_role(rec.meta, "thumb").empty()))
      apply_outcome(rec.meta, *preview);
  }

  set_status(rec.meta, ItemStatus::captured);
  if (ai) {
    run_ai_step(AiInput::Text{ai_page_text(*stored)}, config, root, rec.meta, usage, rec.notes,
                options.services.ai);
  } else {
    set_status(rec.meta, ItemStatus::stored);
  }

  json_set(rec.meta, "ai", ai_usage(usage));
  json_set(rec.meta, "error", join_notes(rec.notes));
  auto held = lock_for_change(store, root);
  if (!held) return std::unexpected(held.error());
  if (auto s = save_meta(*held, *change, root, rec.meta); !s) return std::unexpected(s.error());
  change->done();
  return CapturedItem{std::move(rec.meta), std::move(usage)};
}

}  // namespace

Result<CapturedItem> capture_url(ItemStore& store, const Config& config, const fs::path& root,
                                 std::string_view url, std::string_view notes,
                                 const std::vector<std::string>& tags, bool screenshot, bool ai,
                                 const WebCaptureOptions& options) {
  // A library or file-system exception must end this capture with a message, not the
  // request that runs it.
  try {
    return capture_url_steps(store, config, root, url, notes, tags, screenshot, ai, options);
  } catch (const std::exception& e) {
    return fail(std::string("The capture failed: ") + e.what());
  }
}

std::string probe_content_type(const WebCaptureContext& ctx) {
  HttpRequest probe;
  probe.url = ctx.address;
  probe.timeout = PROBE_TIMEOUT;
  probe.headers_only = true;
  probe.max_body_bytes = 0;  // the body is never read
  auto res = ctx.client.send(probe);
  return res ? content_type_of(*res) : std::string();
}

// The file is downloaded under a working name first, because its extension is known only
// once the final address after redirects is.
Result<LinkedFile> fetch_linked_file(const WebCaptureContext& ctx, std::string_view probe_type) {
  const fs::path part = ctx.dir / "original.download";
  HttpRequest req;
  req.url = ctx.address;
  req.timeout = LINKED_FILE_TIMEOUT;
  req.save_to = part;
  req.max_body_bytes = LINKED_FILE_MAX_BYTES;
  auto res = ctx.client.send(req);
  std::error_code ec;
  if (!res) {
    fs::remove(part, ec);
    if (res.error().kind == HttpErrorKind::TooLarge)
      return fail("The file is larger than " + size_cap_text(LINKED_FILE_MAX_BYTES) + ".");
    return fail(res.error().message);
  }
  LinkedFile out;
  out.final_url = res->final_url.empty() ? ctx.address : res->final_url;
  out.name = linked_file_name(out.final_url, probe_type);
  out.stored = "original." + file_ext(out.name);
  out.type = item_kind(out.name, probe_type);
  fs::rename(part, ctx.dir / out.stored, ec);
  if (!ec)
    if (auto synced = sync_dir(ctx.dir); !synced) ec = std::make_error_code(std::errc::io_error);
  if (ec) {
    fs::remove(part, ec);
    return fail("Could not store the file " + out.stored + ": " + ec.message());
  }
  return out;
}

PageLoad browser_page(const WebCaptureContext& ctx, const fs::path& browser) {
  const Config& config = ctx.config;
  // Turns its own failures into a note; what is left to throw is capture_url's to catch.
  BrowserCapture loaded =
      browser_capture(ctx.address, browser, config.screenshot_width, config.page_wait_ms,
                      config.screenshot_full_page, ctx.dir, ctx.screenshot, ctx.options.browser);
  PageLoad out;
  if (!loaded.note.empty()) out.notes.push_back(std::move(loaded.note));
  if (loaded.too_large) {
    out.notes.push_back(page_too_large_note(ctx.options.browser.max_page_bytes));
    out.too_large = true;
  }
  out.html = std::move(loaded.html);
  out.browser_text = std::move(loaded.text);
  out.browser_title = std::move(loaded.title);
  out.url = std::move(loaded.url);
  out.screenshot = std::move(loaded.screenshot);
  return out;
}

PageLoad plain_download(const WebCaptureContext& ctx) {
  PageLoad out;
  auto res = fetch_page(ctx.client, ctx.address);
  if (!res) {
    out.notes.push_back(fetch_failed_note(res.error()));
    out.too_large = res.error().kind == HttpErrorKind::TooLarge;
    return out;
  }
  out.url = res->final_url.empty() ? ctx.address : res->final_url;
  out.http_code = static_cast<std::uint64_t>(res->status);
  out.html = lossy_utf8(res->body);
  return out;
}

std::string typed_address(std::string_view typed) {
  const std::string trimmed = trim(typed);
  const std::string head = ascii_lowered(std::string_view(trimmed).substr(0, 8));
  if (!head.starts_with("http://") && !head.starts_with("https://")) return "https://" + trimmed;
  return trimmed;
}

std::optional<std::string> web_address(std::string_view typed) {
  auto url = parse_url(typed_address(typed));
  if (!url || url->host.empty()) return std::nullopt;
  return url->href;
}

std::string visible_content_type(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return {};
    out += ascii_lower(static_cast<char>(c));
  }
  return out;
}

bool is_linked_file_type(std::string_view t) {
  return t.starts_with("application/pdf") || t.starts_with("image/") || t.starts_with("audio/") ||
         t.starts_with("video/");
}

std::string linked_file_name(std::string_view final_url, std::string_view probe_type) {
  std::string path;
  if (auto u = parse_url(final_url)) path = u->path;
  // The last component that counts, read as a Windows path would be.
  std::string_view last;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("/\\");
    std::string_view piece = rest.substr(0, cut);
    if (!piece.empty() && piece != ".") last = piece;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string name = (last.empty() || last == "..") ? std::string("download") : std::string(last);
  if (file_ext(name).empty()) {
    std::string ext;
    if (probe_type.find("pdf") != std::string_view::npos) {
      ext = "pdf";
    } else if (const std::size_t slash = probe_type.find('/'); slash != std::string_view::npos) {
      std::string_view sub = probe_type.substr(slash + 1);
      sub = sub.substr(0, sub.find('/'));
      sub = sub.substr(0, sub.find(';'));
      ext = std::string(sub);
    } else {
      ext = "bin";
    }
    name += '.';
    name += ext;
  }
  return name;
}

std::string choose_item_text(const std::string& page_text, std::string_view browser_text) {
  std::string normalized = normalize_text(browser_text);
  const double p = static_cast<double>(count_chars(page_text));
  const double b = static_cast<double>(count_chars(normalized));
  return p >= 0.6 * b ? page_text : normalized;
}

std::string lead_image_ext(std::string_view content_type) {
  const std::string t = trim(content_type.substr(0, content_type.find(';')));
  if (t == "image/webp") return "webp";
  if (t == "image/png") return "png";
  if (t == "image/gif") return "gif";
  return "jpg";
}

}  // namespace bc
