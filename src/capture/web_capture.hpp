#pragma once
// Turning a web address that a person typed into an item: a linked file (PDF, image,
// audio, video) handed on to file capture, or a page loaded in the headless browser (or
// downloaded plainly when there is none), read, stored with its screenshot, text and
// preview image, summarised when asked, and saved.
//
// capture_url blocks for the whole capture (network requests, the browser load, the
// thumbnails, the AI step): callers on the server's I/O threads run it on the blocking
// pool while they hold the capture mutex, so one capture works on the item store at a
// time. It keeps no state between calls. Its steps block the same way and write only in
// the context's item folder; the helpers after them are pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/browser_capture.hpp"
#include "capture/browser_search.hpp"
#include "capture/file_capture.hpp"
#include "platform/error.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"

namespace bc {

// The one message of an address that cannot be captured.
inline constexpr std::string_view NOT_A_WEB_ADDRESS = "That is not a web address.";

// What tests change about a capture; the defaults are the program's own.
struct WebCaptureOptions {
  // Where to look for a browser after the `browser_path` setting; nullptr: this machine's
  // usual places. Must outlive the call.
  const BrowserPlaces* browser_places = nullptr;
  BrowserCaptureLimits browser = program_browser_limits();
  CaptureLimits services;
};

// Captures `url` (as typed) into a new item under `root` with the user's `notes` and
// `tags`. `screenshot` asks for screenshot.png (the page is loaded in a found browser
// either way); `ai` runs the AI step. Returns the saved meta and the run's model usage.
// Errors: NOT_A_WEB_ADDRESS (nothing created); the item folder cannot be made; a linked
// file cannot be fetched or stored; the browser task failed; page.html, content.txt or
// meta.json cannot be written; whatever capture_file answers. After an error the item
// folder stays with what was written, without meta.json. Every other problem becomes a
// sentence in the item's `error`.
Result<CapturedItem> capture_url(ItemStore& store, const Config& config, const std::filesystem::path& root,
                                 std::string_view url, std::string_view notes,
                                 const std::vector<std::string>& tags, bool screenshot, bool ai,
                                 const WebCaptureOptions& options = {});

// A capture runs as steps: the probe, then its methods in order (a linked file, the page in
// a browser, a plain download as the fallback), each taking the capture's context and
// returning what it brought in; capture_url alone applies those outcomes to the meta.

// What every step of one capture reads. The references must outlive the steps.
struct WebCaptureContext {
  const Config& config;
  const std::filesystem::path& root;
  std::filesystem::path dir;  // the new item's folder, which exists
  std::string address;        // as requested: web_address of the typed text
  const HttpClient& client;
  bool screenshot = true;
  bool ai = false;
  const WebCaptureOptions& options;
};

// A linked file stored in the item folder.
struct LinkedFile {
  std::string name;       // linked_file_name of the final address
  std::string stored;     // its name in the item folder: "original." and the name's extension
  std::string final_url;  // after redirects
  std::string type;       // the item kind
};

// What a page method brought in. What it leaves unset (nullopt or "") keeps what an earlier
// method brought.
struct PageLoad {
  std::optional<std::string> html;         // unset when nothing was fetched
  std::optional<std::uint64_t> http_code;  // the answer's status, from a plain download
  std::string url;                         // the page's address after redirects
  std::string browser_text;                // the browser's text of the main element
  std::string browser_title;
  std::optional<std::string> screenshot;  // its name in the item folder, when written
  CaptureNotes notes;                     // for the item's `error`, in order
  // The page was past the page cap: no method keeps it, and no later one tries again.
  bool too_large = false;
};

// The content type of a headers-only request for the address, as visible_content_type
// gives it; "" when the request fails.
std::string probe_content_type(const WebCaptureContext& ctx);

// Downloads the address into the item folder as its stored original. Errors: the download
// failed or is larger than 4 GB, or the file could not be renamed; nothing is left then.
Result<LinkedFile> fetch_linked_file(const WebCaptureContext& ctx, std::string_view probe_type);

// Loads the address in `browser` (a screenshot when the context asks for one). Its
// failures are a note; html is always set, maybe empty (always for a page past the cap,
// which gets the plain download's note for a page that large).
PageLoad browser_page(const WebCaptureContext& ctx, const std::filesystem::path& browser);

// Downloads the address plainly. A failure is a note, with nothing else set but
// too_large for a page past the cap.
PageLoad plain_download(const WebCaptureContext& ctx);

// A typed address as the item keeps it for its source: trimmed, "https://" put in front
// unless it starts with "http://" or "https://" in any letter case.
std::string typed_address(std::string_view typed);

// The address the capture requests for a typed text: typed_address parsed and serialised.
// nullopt when it does not parse or has no host.
std::optional<std::string> web_address(std::string_view typed);

// A header value as a content type: lower-cased when it is made only of visible ASCII
// (bytes 32 to 126) and tabs, else "".
std::string visible_content_type(std::string_view value);

// True for the content types that are stored as a linked file rather than read as a page.
bool is_linked_file_type(std::string_view probe_type);

// The name of a linked file: the last component of `final_url`'s path as the URL writes it
// ("/" and "\" both separate; "." and trailing separators do not count), "download" when
// there is none or it is "..". An extension from `probe_type` is added when the name has
// none: "pdf" for any PDF type, else the subtype up to ";" ("mpeg" for "audio/mpeg"), "bin"
// for a type without "/".
std::string linked_file_name(std::string_view final_url, std::string_view probe_type);

// The item text: `page_text` (the reader's main text) unless it has fewer than 0.6 times
// the characters of the normalised `browser_text`, which is then taken instead.
std::string choose_item_text(const std::string& page_text, std::string_view browser_text);

// The extension of a stored preview image by its content type: webp, png, gif, else jpg.
std::string lead_image_ext(std::string_view content_type);

}  // namespace bc
