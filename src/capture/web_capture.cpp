#include "capture/web_capture.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include "ai/usage.hpp"
#include "extract/html_reader.hpp"
#include "extract/text.hpp"
#include "extract/thumbnail.hpp"
#include "platform/fs.hpp"
#include "store/http_client.hpp"
#include "store/item_files.hpp"
#include "store/items.hpp"
#include "store/json.hpp"
#include "store/unicode.hpp"
#include "store/url.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bc {

namespace {

constexpr std::string_view NO_BROWSER_NOTE =
    "No Edge or Chrome was found, so the page was downloaded without a screenshot. Set the browser path on the "
    "Settings page.";
constexpr std::string_view FALLBACK_NOTE = "The page text came from a plain download instead of the browser.";

constexpr auto PROBE_TIMEOUT = 30s;
constexpr auto LINKED_FILE_TIMEOUT = 900s;
constexpr auto PAGE_TIMEOUT = 60s;
constexpr auto PREVIEW_TIMEOUT = 20s;
// A preview image this small is a tracking pixel or a placeholder, not a picture.
constexpr std::uint64_t PREVIEW_MIN_BYTES = 1000;

// Bytes each download may bring in, counted after decoding. Pages are far smaller than
// the page cap; a linked file may be as large as an upload (the "4G" the settings show).
constexpr std::uint64_t PAGE_MAX_BYTES = 50ull << 20;
constexpr std::uint64_t PREVIEW_MAX_BYTES = 20ull << 20;
constexpr std::uint64_t LINKED_FILE_MAX_BYTES = 4ull << 30;

std::string fetch_failed_note(const HttpError& e) {
  if (e.kind == HttpErrorKind::TooLarge) return "The page is larger than " + size_cap_text(PAGE_MAX_BYTES) + ".";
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

Json strings_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The stored file is downloaded under a working name first, because its extension is
// known only once the final address after redirects is.
Result<CapturedItem> capture_linked_file(ItemStore& store, Json meta, AiUsage usage, const Config& config, const fs::path& root,
                                         const fs::path& dir, const HttpClient& client, const std::string& address,
                                         const std::string& probe_type, bool ai, const WebCaptureOptions& options) {
  const fs::path part = dir / "original.download";
  HttpRequest req;
  req.url = address;
  req.timeout = LINKED_FILE_TIMEOUT;
  req.save_to = part;
  req.max_body_bytes = LINKED_FILE_MAX_BYTES;
  auto res = client.send(req);
  std::error_code ec;
  if (!res) {
    fs::remove(part, ec);
    if (res.error().kind == HttpErrorKind::TooLarge)
      return fail("The file is larger than " + size_cap_text(LINKED_FILE_MAX_BYTES) + ".");
    return fail(res.error().message);
  }
  const std::string final_url = res->final_url.empty() ? address : res->final_url;
  const std::string name = linked_file_name(final_url, probe_type);
  const std::string stored = "original." + file_ext(name);
  fs::rename(part, dir / stored, ec);
  if (ec) {
    fs::remove(part, ec);
    return fail("Could not store the file " + stored + ": " + ec.message());
  }
  json_set(meta, "type", item_kind(name, probe_type));
  json_set(meta, "title", name);
  json_set(meta, "original_name", name);
  json_set(meta, "linked_file", true);
  json_set(meta, "final_url", final_url);
  json_set(meta_files(meta), "original", stored);
  return capture_file(store, std::move(meta), std::move(usage), config, root, dir / stored, name, ai, options.services);
}

// Fetches the page's preview image into lead.<ext>; every failure is silent.
void store_preview_image(Json& meta, const HttpClient& client, const fs::path& dir, const std::string& src) {
  HttpRequest req;
  req.url = src;
  req.timeout = PREVIEW_TIMEOUT;
  req.max_body_bytes = PREVIEW_MAX_BYTES;
  auto res = client.send(req);
  if (!res || res->status != 200) return;
  const std::string type = content_type_of(*res);
  if (!type.starts_with("image/") || res->body.size() <= PREVIEW_MIN_BYTES) return;
  const std::string lead = "lead." + lead_image_ext(type);
  if (!write_file(dir / lead, res->body)) return;
  json_set(meta_files(meta), "lead", lead);
  if (file_role(meta, "thumb").empty() && make_thumbnail(dir / lead, dir / "thumb.jpg"))
    json_set(meta_files(meta), "thumb", "thumb.jpg");
}

Result<CapturedItem> capture_url_steps(ItemStore& store, const Config& config, const fs::path& root, std::string_view url,
                                       std::string_view notes, const std::vector<std::string>& tags,
                                       bool screenshot, bool ai, const WebCaptureOptions& options) {
  const auto parsed = web_address(url);
  if (!parsed) return fail(std::string(NOT_A_WEB_ADDRESS));
  const std::string& address = *parsed;

  Json meta = new_item_meta("url", "", typed_address(url));
  json_set(meta, "notes", std::string(notes));
  json_set(meta, "tags", strings_json(tags));
  auto dir_res = item_dir(root, json_str(meta, "id"), true);
  if (!dir_res) return std::unexpected(dir_res.error());
  const fs::path dir = *dir_res;
  CaptureNotes capture_notes;
  AiUsage usage;
  const HttpClient client = http_client();

  std::string probe_type;
  {
    HttpRequest probe;
    probe.url = address;
    probe.timeout = PROBE_TIMEOUT;
    probe.headers_only = true;
    probe.max_body_bytes = 0;  // the body is never read
    if (auto res = client.send(probe)) probe_type = content_type_of(*res);
  }

  if (is_linked_file_type(probe_type))
    return capture_linked_file(store, std::move(meta), std::move(usage), config, root, dir, client, address, probe_type, ai,
                               options);

  std::string html;
  std::string browser_text;
  std::string browser_title;
  std::string page_url = address;
  std::optional<std::string> screenshot_name;

  const auto browser = options.browser_places ? find_browser(config.browser_path, *options.browser_places)
                                              : find_browser(config.browser_path);
  if (!browser) {
    capture_notes.emplace_back(NO_BROWSER_NOTE);
    auto res = fetch_page(client, address);
    if (res) {
      page_url = res->final_url.empty() ? address : res->final_url;
      json_set(meta, "http_code", static_cast<std::uint64_t>(res->status));
      html = lossy_utf8(res->body);
    } else {
      capture_notes.push_back(fetch_failed_note(res.error()));
    }
  } else {
    // Turns its own failures into a note; what is left to throw is capture_url's to catch.
    BrowserCapture loaded = browser_capture(address, *browser, config.screenshot_width, config.page_wait_ms,
                                            config.screenshot_full_page, dir, screenshot, options.browser);
    if (!loaded.note.empty()) capture_notes.push_back(loaded.note);
    html = std::move(loaded.html);
    browser_text = std::move(loaded.text);
    browser_title = std::move(loaded.title);
    if (!loaded.url.empty()) page_url = std::move(loaded.url);
    screenshot_name = std::move(loaded.screenshot);
  }

  if (trim_view(html).empty()) {
    auto res = fetch_page(client, address);
    if (res) {
      page_url = res->final_url.empty() ? address : res->final_url;
      json_set(meta, "http_code", static_cast<std::uint64_t>(res->status));
      capture_notes.emplace_back(FALLBACK_NOTE);
      html = lossy_utf8(res->body);
    } else {
      capture_notes.push_back(fetch_failed_note(res.error()));
    }
  }

  json_set(meta, "final_url", page_url);
  const PageInfo page = read_html(html, page_url);
  // Without a title the item is named by its source, which an AI title may then replace.
  const std::string title =
      !page.title.empty() ? page.title : (!browser_title.empty() ? browser_title : json_str(meta, "source"));
  json_set(meta, "title", tidy_text(title));
  json_set(meta, "description", page.description);
  json_set(meta, "author", page.author);
  json_set(meta, "published", page.published);
  json_set(meta, "lang", page.lang);
  json_set(meta, "headings", strings_json(page.headings));
  json_set(meta, "links", page.links);
  Json images = Json::array();
  for (const auto& img : page.images) {
    Json o = Json::object();
    o["src"] = img.src;
    o["alt"] = img.alt;
    images.push_back(std::move(o));
  }
  json_set(meta, "images", std::move(images));

  if (!html.empty()) {
    if (auto w = write_file(dir / "page.html", html); !w) return std::unexpected(w.error());
    json_set(meta_files(meta), "html", "page.html");
    json_set(meta, "size", static_cast<std::uint64_t>(html.size()));
  }

  const std::string text = choose_item_text(page.text, browser_text);
  if (!text.empty()) {
    if (auto w = write_file(dir / "content.txt", text); !w) return std::unexpected(w.error());
    json_set(meta_files(meta), "text", "content.txt");
    json_set(meta, "text_chars", static_cast<std::uint64_t>(count_chars(text)));
  }

  if (screenshot_name) {
    json_set(meta_files(meta), "screenshot", *screenshot_name);
    if (make_thumbnail(dir / *screenshot_name, dir / "thumb.jpg")) json_set(meta_files(meta), "thumb", "thumb.jpg");
  }

  if (!page.images.empty() && page.images.front().alt == "og:image")
    store_preview_image(meta, client, dir, page.images.front().src);

  json_set(meta, "status", "captured");
  if (ai) {
    std::string ai_text = text;
    if (ai_text.empty()) ai_text = page.description;
    if (ai_text.empty()) {
      std::string joined;
      for (const auto& h : page.headings) {
        if (!joined.empty()) joined += " | ";
        joined += h;
      }
      ai_text = "(The page returned no readable text. Headings: " + joined + ")";
    }
    run_ai_step(AiInput::Text{std::move(ai_text)}, config, root, meta, usage, capture_notes, options.services.ai);
  } else {
    json_set(meta, "status", "stored");
  }

  json_set(meta, "ai", ai_usage(usage));
  json_set(meta, "error", join_notes(capture_notes));
  if (auto s = save_meta(store, root, meta); !s) return std::unexpected(s.error());
  return CapturedItem{std::move(meta), std::move(usage)};
}

}  // namespace

Result<CapturedItem> capture_url(ItemStore& store, const Config& config, const fs::path& root, std::string_view url,
                                 std::string_view notes, const std::vector<std::string>& tags, bool screenshot,
                                 bool ai, const WebCaptureOptions& options) {
  // A library or file-system exception must end this capture with a message, not the
  // request that runs it.
  try {
    return capture_url_steps(store, config, root, url, notes, tags, screenshot, ai, options);
  } catch (const std::exception& e) {
    return fail(std::string("The capture failed: ") + e.what());
  }
}

std::string typed_address(std::string_view typed) {
  const std::string trimmed = trim(typed);
  std::string head = trimmed.substr(0, 8);
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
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
