/*
 * Builds the HTML pages, app.js and app.css answers from bundled assets by plain text substitution
 * of {NAME} placeholders. render_page picks a body template from PAGES, fills in the query and
 * config path, and wraps the result between head.html and foot.html. page_frame fills the head and
 * foot, including the navigation that nav_lines builds from NAV and icons.json. Values from
 * outside (the query, the storage and config paths) go through escape_text before insertion;
 * titles and navigation come from constants.
 */
#include "main/pages.hpp"

#include <array>
#include <ctime>
#include <map>

#include "main/api.hpp"
#include "main/assets.hpp"
#include "text/json.hpp"
#include "text/unicode.hpp"
#include "main/version.hpp"
#include "platform/platform_name.hpp"

namespace bc {
namespace {

// name is matched against the page name given to render_page; title fills {TITLE}.
struct PageEntry {
  std::string_view name;
  std::string_view title;
  std::string_view body;  // asset name of the body template
};

// The first entry is the fallback for an unknown page name.
constexpr std::array<PageEntry, 6> PAGES{{
    {"index", "Capture a page or file", "index.html"},
    {"search", "Search the archive", "search.html"},
    {"manage", "Manage the archive", "manage.html"},
    {"item", "Item", "item.html"},
    {"trash", "Storage and Trash", "trash.html"},
    {"settings", "Settings", "settings.html"},
}};

struct NavEntry {
  std::string_view page;
  std::string_view href;
  std::string_view label;
  std::string_view icon;
};

// Links appear in this order; icon is a key into icons.json.
constexpr std::array<NavEntry, 4> NAV{{
    {"index", "index.php", "Capture", "capture"},
    {"search", "search.php", "Search", "search"},
    {"manage", "manage.php", "Manage", "manage"},
    {"settings", "settings.php", "Settings", "settings"},
}};

// Target of the last navigation link, which opens in a new tab.
constexpr std::string_view HOME_HREF = "https://wrenfield.tools/";
constexpr std::string_view HOME_LABEL = "Wrenfield Tools";
// Already HTML; it is appended after the platform suffix to form {FOOTLINE}.
constexpr std::string_view FOOTLINE_LINK =
    " &middot; web archive: <a href=\"https://wrenfield.tools/archive/\" "
    "target=\"_blank\" rel=\"noopener\">Wrenfield Tools archive</a>";

// Builds the result in one pass, so text inserted by this call is not searched again, and a to
// that contains from cannot loop. An empty from would match at every position without moving pos,
// hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // pos stays 0 only when nothing matched: text is left as it is and nothing is copied.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// &, < and > are always escaped; '"' only when quote is set, which render_page does for the query
// alone.
std::string escape_text(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (quote) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

// E.g. "q=a&q=b" gives "b"; with no q the result is "".
std::string query_q(std::string_view raw) {
  std::string value;
  for (auto& [name, v] : parse_urlencoded(raw))
    if (name == "q") value = std::move(v);  // the later one wins
  return value;
}

// icons.json is parsed on each call. If it fails to parse or is not an object, links render
// without icons; non-string values are skipped.
std::string nav_lines(std::string_view page_name) {
  std::map<std::string, std::string> icons;
  if (auto parsed = parse_json(assets::find("icons.json")); parsed && parsed->is_object()) {
    for (const auto& [key, value] : parsed->items())
      if (value.is_string()) icons[key] = value.get<std::string>();
  }
  auto icon = [&](std::string_view key) {
    auto it = icons.find(std::string(key));
    return it == icons.end() ? std::string() : it->second;
  };
  std::string out;
  for (const auto& e : NAV) {
    // The item page highlights Search and the trash page highlights Manage.
    bool on = e.page == page_name || (page_name == "item" && e.page == "search") ||
              (page_name == "trash" && e.page == "manage");
    out += "    <a href=\"";
    out += e.href;
    out += '"';
    if (on) out += " class=\"on\"";
    out += '>';
    out += icon(e.icon);
    out += "<span>";
    out += e.label;
    out += "</span></a>\n";
  }
  // The home link comes last, is never highlighted and has no trailing newline.
  out += "    <a href=\"";
  out += HOME_HREF;
  out += "\" target=\"_blank\" rel=\"noopener\">";
  out += icon("home");
  out += "<span>";
  out += HOME_LABEL;
  out += "</span></a>";
  return out;
}

}  // namespace

// storage_escaped must already be HTML-escaped, since it is inserted as it is.
std::string page_frame(std::string_view tmpl, std::string_view title, std::string_view page_name,
                       std::string_view storage_escaped) {
  std::string out(tmpl);
  replace_all(out, "{TITLE}", title);
  // The same suffix fills {SUFFIX} and begins {FOOTLINE}.
  const std::string suffix = " (" + std::string(PLATFORM_NAME) + ")";
  replace_all(out, "{SUFFIX}", suffix);
  replace_all(out, "{VERSION}", VERSION);
  replace_all(out, "{LOCAL}", "true");
  replace_all(out, "{NAV}", nav_lines(page_name));
  replace_all(out, "{WHERE}", std::string("local &middot; ") + std::string(storage_escaped));
  // The year in local time, read on every render.
  replace_all(out, "{YEAR}", local_time_text(std::time(nullptr), "%Y"));
  replace_all(out, "{FOOTLINE}", suffix + std::string(FOOTLINE_LINK));
  return out;
}

HttpAnswer render_page(const AppState& state, std::string_view page_name, std::string_view q) {
  // An unknown page_name leaves the index entry in place.
  const PageEntry* page = &PAGES[0];
  for (const auto& p : PAGES)
    if (p.name == page_name) page = &p;

  // Escaped once and shared by the head and the foot.
  const std::string storage = escape_text(state.config().storage, false);

  std::string body(assets::find(page->body));
  // The body template gets only these two placeholders; the frame placeholders are filled in the
  // head and foot alone.
  replace_all(body, "{q}", escape_text(q, true));
  replace_all(body, "{CONFIG_PATH}", escape_text(state.config_path().string(), false));

  HttpAnswer answer;
  answer.status = 200;
  // A page framed by another site would turn the person's own clicks (select all, delete,
  // push) against the archive: those clicks come from the program's origin and pass every
  // check of a POST. The program never frames its own pages either.
  answer.headers = {{"Content-Type", "text/html; charset=utf-8"},
                    {"Cache-Control", "no-store"},
                    {"X-Frame-Options", "DENY"},
                    {"Content-Security-Policy", "frame-ancestors 'none'"}};
  // The head and the foot go through page_frame with the same title and name; the body sits
  // between them as filled above.
  answer.body = page_frame(assets::find("head.html"), page->title, page->name, storage);
  answer.body += body;
  answer.body += page_frame(assets::find("foot.html"), page->title, page->name, storage);
  return answer;
}

HttpAnswer index_page(const AppState& state) { return render_page(state, "index"); }
HttpAnswer search_page(const AppState& state) { return render_page(state, "search"); }
HttpAnswer item_page(const AppState& state) { return render_page(state, "item"); }
HttpAnswer trash_page(const AppState& state) { return render_page(state, "trash"); }
HttpAnswer settings_page(const AppState& state) { return render_page(state, "settings"); }

// Only the manage page reads q from the query string; the other pages render with an empty q.
HttpAnswer manage_page(const AppState& state, std::string_view raw_query) {
  return render_page(state, "manage", query_q(raw_query));
}

HttpAnswer serve_app_js() {
  // The settings page's hint for a browser that was not found names the program files.
  std::string js(assets::find("app.js"));
  replace_all(js, "{BROWSER_FILES}",
              program_file_name("chromium") + ", " + program_file_name("chrome") + " or " +
                  program_file_name("msedge"));
  // Unlike pages, scripts and styles get no Cache-Control or framing headers.
  return {200, {{"Content-Type", "application/javascript; charset=utf-8"}}, std::move(js)};
}

HttpAnswer serve_app_css() {
  // The stylesheet is served as stored, with no substitution.
  return {200, {{"Content-Type", "text/css; charset=utf-8"}}, std::string(assets::find("app.css"))};
}

}  // namespace bc
