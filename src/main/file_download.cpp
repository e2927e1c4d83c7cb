/*
 * Serves one file from an item's folder for /file.php. file_handler finds the item folder from the
 * id query parameter and takes the last component of f as the file name. It then opens the file
 * and builds a FileAnswer that owns the open descriptor and names the byte span to send.
 * requested_name drops any directories from f and refuses "." and "..", parse_range turns a Range
 * header into one inclusive span, file_mime picks a media type from a sorted extension table, and
 * is_header_value checks the values that become headers. Each failure to find, open, stat or seek
 * the file gives the same 404.
 */
#include "main/file_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "extract/text.hpp"
#include "platform/ascii.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "store/items.hpp"
#include "text/json.hpp"

namespace bc {

namespace {

// One extension, written without its dot and in lower case because file_mime lowers the extension
// before it searches, paired with its media type.
struct MimeRow {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension for binary search; the common extension table's first types.
constexpr std::array MIME_TABLE = std::to_array<MimeRow>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"abw", "application/x-abiword"},
    {"ai", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apng", "image/apng"},
    {"arc", "application/x-freearc"},
    {"asf", "video/x-ms-asf"},
    {"au", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"azw", "application/vnd.amazon.ebook"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/plain"},
    {"cda", "application/x-cdf"},
    {"conf", "text/plain"},
    {"cpp", "text/plain"},
    {"csh", "application/x-csh"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dot", "application/msword"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/plain"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"ini", "text/plain"},
    {"jar", "application/java-archive"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"key", "application/x-iwork-keynote-sffkey"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/m4a"},
    {"m4b", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mht", "message/rfc822"},
    {"mhtml", "message/rfc822"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpkg", "application/vnd.apple.installer+xml"},
    {"msg", "application/vnd.ms-outlook"},
    {"numbers", "application/x-iwork-numbers-sffnumbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"ogx", "application/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pages", "application/x-iwork-pages-sffpages"},
    {"pdf", "application/pdf"},
    {"php", "application/x-httpd-php"},
    {"png", "image/png"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"vsd", "application/vnd.visio"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xul", "application/vnd.mozilla.xul+xml"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"zip", "application/zip"},
});

// lower_bound in file_mime needs this order, so a row added out of place stops the build instead
// of making lookups miss.
static_assert(std::is_sorted(MIME_TABLE.begin(), MIME_TABLE.end(),
                             [](const MimeRow& a, const MimeRow& b) { return a.ext < b.ext; }));

// The type for names with no known extension, and the fallback when a chosen type could not stand
// as a header value.
constexpr std::string_view OCTET = "application/octet-stream";

// Bytes 32 to 126 and the tab. parse_range treats a Range header with any other byte, such as one
// above 0x7F, as if it were absent.
bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

// The one answer for a missing item, a refused name, and a file that cannot be opened, stat'ed or
// sought, so the answer is the same in each case.
HttpAnswer not_found() {
  HttpAnswer a;
  a.status = 404;
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = "Not found";
  return a;
}

}  // namespace

// Only the last component counts: "docs/Report.PDF" gives the extension "PDF", lowered to "pdf"
// and found as application/pdf, and "archive.tar.gz" reads only "gz".
std::string file_mime(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == "..") return std::string(OCTET);
  std::size_t dot = last.rfind('.');
  // A leading dot marks a hidden name such as ".profile", not an extension. A name with no dot has
  // no extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(OCTET);
  std::string_view ext = last.substr(dot + 1);
  // A name ending in a dot leaves an empty extension here.
  if (ext.empty() || !is_valid_utf8(ext)) return std::string(OCTET);
  const std::string lower = ascii_lowered(ext);
  auto it = std::lower_bound(MIME_TABLE.begin(), MIME_TABLE.end(), lower,
                             [](const MimeRow& r, const std::string& e) { return r.ext < e; });
  if (it != MIME_TABLE.end() && it->ext == lower) return std::string(it->type);
  return std::string(OCTET);
}

// Reads a single span: `a` is what precedes the first dash, and `b` is what follows it up to any
// second dash. A header that is absent, shorter than "bytes=", holds other than tabs and visible
// ASCII, or names another unit leaves kind Whole.
RangeAsk parse_range(std::optional<std::string_view> header, std::uint64_t len) {
  RangeAsk ask;
  // For len 0, end stays 0 instead of wrapping. The start < len test below then makes every
  // "bytes=" header unsatisfiable.
  ask.end = len == 0 ? 0 : len - 1;
  if (!header || header->size() < 6 || !is_visible_ascii(*header) || !header->starts_with("bytes="))
    return ask;
  std::string_view rest = header->substr(6);
  std::size_t dash = rest.find('-');
  std::string_view a = rest.substr(0, dash);
  std::string_view b;
  if (dash != std::string_view::npos) {
    b = rest.substr(dash + 1);
    b = b.substr(0, b.find('-'));
  }
  std::uint64_t start = 0;
  std::uint64_t end = ask.end;
  // A suffix range counts from the end: with len 1000, "bytes=-300" gives start 700 and end 999. A
  // suffix longer than the file starts at 0, and "bytes=-0" gives start 1000, which is
  // unsatisfiable.
  if (a.empty()) {
    if (auto n = parse_decimal_u64(b)) start = *n > len ? 0 : len - *n;
  } else {
    // A start that does not parse counts as 0. An open end ("bytes=100-") keeps end at len - 1,
    // and an end past the file is clipped, so "bytes=100-5000" on 1000 bytes gives 100 to 999.
    start = parse_decimal_u64(a).value_or(0);
    if (auto n = parse_decimal_u64(b)) end = std::min(*n, ask.end);
  }
  ask.start = start;
  ask.end = end;
  // "bytes=500-100" and any start at or past len are unsatisfiable, and file_handler answers them
  // with 416.
  ask.kind = (start <= end && start < len) ? RangeAsk::Partial : RangeAsk::Unsatisfiable;
  return ask;
}

// For example, "a/b/" gives "b" and "c\d.txt" gives "d.txt", while "" and "/" give "" because
// nothing is left once the separators are stripped.
std::string requested_name(std::string_view f) {
  while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.remove_suffix(1);
  std::size_t slash = f.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? f : f.substr(slash + 1);
  // The result is thus one component other than "." and "..", and file_handler joins it straight
  // onto the item folder.
  if (last == ".." || last == ".") {
    // "." is the folder itself: no file component.
    return {};
  }
  return std::string(last);
}

bool is_header_value(std::string_view value) {
  // Field values may carry bytes above 0x7F (a UTF-8 file name); control characters
  // other than the tab, and DEL, would break the header.
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b != 127) || b == '\t';
  });
}

// Finds the folder, checks the name, then opens and stats the file. It then picks the download
// name and type, reads the Range header, and returns either a 416 answer or a FileAnswer holding
// the descriptor.
FileResponse file_handler(const AppState& state, const QueryParams& query,
                          std::optional<std::string_view> range) {
  std::string id = query_param(query, "id");
  std::string f = query_param(query, "f");
  // Any nonempty dl value asks for an attachment; without it the disposition is inline.
  bool attachment = !query_param(query, "dl").empty();

  Config config = state.config();
  std::filesystem::path root = items_dir(config.storage);
  auto dir = item_dir(root, id, false);
  if (!dir) return not_found();
  // meta.json holds the item's metadata and is refused below, so it is not served through this
  // path.
  std::string name = requested_name(f);
  // A NUL would end the name where the file system reads it: "meta.json\0" and
  // "thumb.jpg\0.svg" name no file.
  if (name.empty() || name == "meta.json" || name.find('\0') != std::string::npos) return not_found();

  std::filesystem::path path = *dir / name;
  auto opened = open_regular(path);
  if (!opened) return not_found();
  UniqueFd fd = std::move(*opened);
  struct stat st {};
  // The length comes from the open descriptor, so it describes the same file that is sent.
  if (::fstat(fd.get(), &st) != 0) return not_found();
  std::uint64_t len = static_cast<std::uint64_t>(st.st_size);

  std::string download_name = name;
  // The stored original_name becomes the download name only when f names the file recorded as
  // files.original in the metadata. Every other file keeps its name in the folder.
  if (auto meta = load_meta(root, id)) {
    if (meta->is_object() && meta->contains("files") && (*meta)["files"].is_object()) {
      const Json& files = (*meta)["files"];
      auto it = files.find("original");
      if (it != files.end() && it->is_string() && it->get<std::string>() == name) {
        std::string original = json_str(*meta, "original_name");
        if (!original.empty()) download_name = original;
      }
    }
  }
  // The name sits inside a quoted filename parameter below, where a quote would end it early.
  std::erase(download_name, '"');

  std::string ext = file_ext(name);
  std::string type;
  // Text and HTML files go out as UTF-8 plain text, so an HTML file shows as its source and is not
  // rendered.
  if (ext == "txt" || ext == "html" || ext == "htm")
    type = "text/plain; charset=utf-8";
  else if (ext == "json")
    type = "application/json";
  else
    type = file_mime(name);
  // Every type in MIME_TABLE passes this check, which guards the chosen type before it becomes a
  // header.
  if (!is_header_value(type)) type = std::string(OCTET);

  RangeAsk ask = parse_range(range, len);
  // A 416 answer carries the file's length in Content-Range and has no body.
  if (ask.kind == RangeAsk::Unsatisfiable) {
    HttpAnswer a;
    a.status = 416;
    a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(len));
    return a;
  }

  // A Whole answer runs from 0 to ask.end, which parse_range set to len - 1.
  std::uint64_t start = ask.kind == RangeAsk::Partial ? ask.start : 0;
  std::uint64_t end = ask.end;
  if (start != 0 && ::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return not_found();
  // The bounds are inclusive, so 700 to 999 is 300 bytes. An empty file has start and end both 0,
  // which would count as one byte; hence the len == 0 case.
  std::uint64_t length = len == 0 ? 0 : end - start + 1;

  std::string disposition =
      std::string(attachment ? "attachment" : "inline") + "; filename=\"" + download_name + "\"";
  // A download name with control characters would break the header. The fallback then names no
  // file and drops the attachment choice.
  if (!is_header_value(disposition)) disposition = "inline";

  FileAnswer answer;
  answer.status = ask.kind == RangeAsk::Partial ? 206 : 200;
  answer.headers.emplace_back("Content-Type", type);
  answer.headers.emplace_back("Content-Length", std::to_string(length));
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  answer.headers.emplace_back("Content-Disposition", disposition);
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Only a partial answer states its span, for example "bytes 700-999/1000".
  if (ask.kind == RangeAsk::Partial)
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                     std::to_string(end) + "/" + std::to_string(len));
  answer.headers.emplace_back("Content-Security-Policy", std::string(FILE_CSP));
  // The answer takes ownership of the open descriptor, and offset and length tell the sender which
  // of its bytes to send.
  answer.fd = std::move(fd);
  answer.offset = start;
  answer.length = length;
  return answer;
}

}  // namespace bc
