/*
 * Checks that the HTML pages and static asset answers are assembled correctly from the built-in
 * templates. The checks cover the answer headers, the head/body/foot frame with every placeholder
 * filled, and the navigation with at most one active entry. They also cover text escaping of the
 * storage folder, config path and query value, and the script and style answers. The fixture's
 * AppState uses a config path and storage folder full of &, <, > and double quotes, so each
 * escaped form is visible in the output. nav_of and active_href cut out the navigation block so
 * that assertions look only at it.
 */
#include "main/pages.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "main/assets.hpp"
#include "text/json.hpp"
#include "text/regex.hpp"

namespace bc {
namespace {

// The <nav> block of a page, between its tags.
std::string nav_of(const std::string& page) {
  // The +5 in substr skips the five characters of "<nav>", so the result holds neither tag; the
  // EXPECTs report a missing tag.
  auto from = page.find("<nav>");
  auto to = page.find("</nav>");
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  return page.substr(from + 5, to - from - 5);
}

// The href of the single navigation link carrying class="on"; "" when none.
std::string active_href(const std::string& page) {
  std::string nav = nav_of(page);
  // Static, so the pattern is compiled once for every call. Group 1 is the href. It matches only
  // when class="on" directly follows the href attribute.
  static const Regex on(R"re(<a href="([^"]*)" class="on">)re");
  auto all = on.find_all(nav);
  // More than one active link fails the test and prints the whole nav block.
  EXPECT_LE(all.size(), 1u) << nav;
  return all.empty() ? std::string() : std::string(all[0].str(nav, 1));
}

// Builds a Config with only the storage folder set and everything else left at its defaults.
Config with_storage(std::string storage) {
  Config c;
  c.storage = std::move(storage);
  return c;
}

struct PagesTest : ::testing::Test {
  // Both strings carry &, <, > and quotes so the escaping tests can see how each character is
  // rendered.
  AppState state{"/cfg/x&y<z>\"q\"/config.json", with_storage("/data/A&B <arch>")};
};

// Every template that the pages and asset answers read must be compiled in. An unknown name gives
// exists false and an empty find.
TEST(Assets, EveryTemplateIsBuiltIn) {
  for (const char* name : {"head.html", "foot.html", "index.html", "search.html", "manage.html", "item.html",
                           "trash.html", "settings.html", "app.js", "app.css", "icons.json"}) {
    EXPECT_TRUE(assets::exists(name)) << name;
    EXPECT_FALSE(assets::find(name).empty()) << name;
  }
  EXPECT_FALSE(assets::exists("nope.html"));
  EXPECT_TRUE(assets::find("nope.html").empty());
}

// Each icon must use the 24x24 viewBox. When find equals rfind there is no second "<path", so a
// multi-path icon fails.
TEST(Assets, IconMapHasEveryKeyAsOnePathSvg) {
  auto icons = parse_json(assets::find("icons.json"));
  ASSERT_TRUE(icons && icons->is_object());
  for (const char* key : {"capture", "search", "manage", "settings", "home"}) {
    ASSERT_TRUE(icons->contains(key)) << key;
    std::string svg = (*icons)[key].get<std::string>();
    EXPECT_NE(svg.find("viewBox=\"0 0 24 24\""), std::string::npos) << key;
    EXPECT_EQ(svg.find("<path"), svg.rfind("<path")) << key << " has more than one path";
  }
  // Pins the home icon's exact path data, which the navigation test looks for again.
  EXPECT_NE((*icons)["home"].get<std::string>().find("M12 3l9 8h-3v9h-5v-6h-2v6H6v-9H3l9-8z"),
            std::string::npos);
}

TEST_F(PagesTest, AnswerHeadersAndFrame) {
  HttpAnswer a = index_page(state);
  EXPECT_EQ(a.status, 200u);
  // Vector equality compares order as well as content, so the four headers must come exactly in
  // this sequence and with no extras.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
  };
  EXPECT_EQ(a.headers, want);

  const std::string& b = a.body;
  // rfind with position 0 only tests a match at the very start, so the body must begin with the
  // doctype.
  EXPECT_EQ(b.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(b.find("<title>Capture a page or file | Bramblecove&trade; (Linux)</title>"), std::string::npos);
  EXPECT_NE(b.find("<h1>Capture a page or file</h1>"), std::string::npos);
  EXPECT_NE(b.find("href=\"app.css?v=1.1.0\""), std::string::npos);
  EXPECT_NE(b.find("<script src=\"app.js?v=1.1.0\"></script>"), std::string::npos);
  EXPECT_NE(b.find("local: true, version: '1.1.0'"), std::string::npos);
  EXPECT_NE(b.find("window.BC.page = 'index';"), std::string::npos);
  EXPECT_NE(b.find("Bramblecove&trade; 1.1.0 (Linux) &middot; web archive: <a "), std::string::npos);
  // Eight bytes hold the four-digit year and its terminating NUL. The expected year is the current
  // local year.
  char year[8];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(year, sizeof year, "%Y", &tm);
  EXPECT_NE(b.find(std::string("&copy; ") + year), std::string::npos);
  // Every placeholder of the three templates is filled.
  for (const char* ph : {"{TITLE}", "{SUFFIX}", "{VERSION}", "{LOCAL}", "{NAV}", "{WHERE}", "{YEAR}",
                         "{FOOTLINE}", "{q}", "{CONFIG_PATH}"})
    EXPECT_EQ(b.find(ph), std::string::npos) << ph;
  // The head leaves div.content open and the body follows it directly; the foot closes it.
  auto body_at = b.find("<script>window.BC.page");
  // The body's script must start immediately after the content div's opening line. This proves the
  // head leaves that div open and nothing is inserted between them.
  auto content_at = b.find("<div class=\"content\">\n");
  ASSERT_NE(content_at, std::string::npos);
  EXPECT_EQ(body_at, content_at + std::string("<div class=\"content\">\n").size());
  EXPECT_NE(b.find("</html>"), std::string::npos);
}

TEST_F(PagesTest, EachPageHasItsTitleBodyAndActiveEntry) {
  struct Case {
    const char* name;
    const char* title;
    const char* active;
  };
  // item marks search.php as active and trash marks manage.php. The unknown name "bogus" and the
  // wrongly cased "Index" both fall back to the index page, so name lookup is case-sensitive.
  const Case cases[] = {
      {"index", "Capture a page or file", "index.php"}, {"search", "Search the archive", "search.php"},
      {"manage", "Manage the archive", "manage.php"},   {"item", "Item", "search.php"},
      {"trash", "Storage and Trash", "manage.php"},     {"settings", "Settings", "settings.php"},
      {"bogus", "Capture a page or file", "index.php"}, {"Index", "Capture a page or file", "index.php"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = render_page(state, c.name).body;
    EXPECT_NE(b.find(std::string("<title>") + c.title + " | Bramblecove"), std::string::npos);
    // For the two fallback cases the page script must still name 'index'.
    std::string page = std::string(c.name) == "bogus" || std::string(c.name) == "Index" ? "index" : c.name;
    EXPECT_NE(b.find("window.BC.page = '" + page + "';"), std::string::npos);
    EXPECT_EQ(active_href(b), c.active);
  }
}

TEST_F(PagesTest, NavigationLinesInOrderWithIconsAndHomeLast) {
  std::string nav = nav_of(search_page(state).body);
  // Five lines of four spaces and one link each, joined by single line feeds.
  const Regex line(
      R"re(^    <a href="([^"]+)"( class="on")?[^>]*><svg viewBox="0 0 24 24"[^>]*><path [^>]*/></svg><span>([^<]+)</span></a>$)re");
  std::vector<std::string> lines;
  // The block runs from the first indented link to just past the last "</a>", so leading and
  // trailing whitespace of the nav is excluded from the split.
  std::size_t pos = nav.find("    <a");
  ASSERT_NE(pos, std::string::npos);
  std::string block = nav.substr(pos, nav.rfind("</a>") + 4 - pos);
  // Splits on line feeds. The last piece has no following line feed and is taken to the end by
  // passing npos as the length.
  for (std::size_t start = 0;;) {
    std::size_t end = block.find('\n', start);
    lines.push_back(block.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << block;
  const char* hrefs[] = {"index.php", "search.php", "manage.php", "settings.php"};
  const char* labels[] = {"Capture", "Search", "Manage", "Settings"};
  // All five lines must match the shape. Only the first four have a fixed href and label; group 3
  // is the label because group 2 is the optional class.
  for (int i = 0; i < 5; ++i) {
    auto m = line.find(lines[i]);
    ASSERT_TRUE(m) << lines[i];
    if (i < 4) {
      EXPECT_EQ(m->str(lines[i], 1), hrefs[i]);
      EXPECT_EQ(m->str(lines[i], 3), labels[i]);
    }
  }
  // The fifth, home, link opens in a new tab, is never marked active and carries the home icon.
  EXPECT_NE(lines[4].find("target=\"_blank\" rel=\"noopener\""), std::string::npos);
  EXPECT_EQ(lines[4].find("class=\"on\""), std::string::npos);
  EXPECT_NE(lines[4].find("M12 3l9 8h-3v9h-5v-6h-2v6H6v-9H3l9-8z"), std::string::npos);
}

TEST_F(PagesTest, StorageFolderAndConfigPathAreEscapedForText) {
  std::string b = settings_page(state).body;
  // In text, &, < and > are escaped.
  EXPECT_NE(b.find("<span class=\"where\">local &middot; /data/A&amp;B &lt;arch&gt;</span>"),
            std::string::npos);
  // In text the double quote stays as it is.
  EXPECT_NE(b.find("Saved to /cfg/x&amp;y&lt;z&gt;\"q\"/config.json."), std::string::npos);
  // The raw "<arch>" from the storage folder never reaches the page.
  EXPECT_EQ(b.find("<arch>"), std::string::npos);
}

TEST_F(PagesTest, StorageChangeShowsOnTheNextPage) {
  EXPECT_NE(index_page(state).body.find("local &middot; /data/A&amp;B"), std::string::npos);
  // Pages read the current settings each time they render, so a replaced Config shows on the very
  // next page without building a new state.
  state.replace_settings(state.begin_settings_save(), with_storage("/elsewhere"));
  EXPECT_NE(index_page(state).body.find("local &middot; /elsewhere</span>"), std::string::npos);
}

TEST_F(PagesTest, ManageQueryFillsTheSearchFieldEscaped) {
  struct Case {
    const char* query;
    const char* value;
  };
  // The last q wins and + becomes a space. Only the exact key q counts, so qq is ignored. A bare
  // "q" gives an empty value, and malformed percent sequences stay literal. Valid UTF-8 bytes pass
  // through, while an invalid byte such as 0xFF becomes the UTF-8 form of U+FFFD. In the attribute
  // value the double quote becomes &quot; but the single quote stays.
  const Case cases[] = {
      {"q=a%22b%3Cc", "a&quot;b&lt;c"},
      {"", ""},
      {"x=1", ""},
      {"q=first&q=later", "later"},
      {"q=two+words&x=%26", "two words"},
      {"q=%26%3e%27", "&amp;&gt;'"},
      {"q", ""},
      {"q=%zz%4", "%zz%4"},
      {"q=%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"q=%FF", "\xEF\xBF\xBD"},
      {"qq=1&q=20250101-120000-abcdef", "20250101-120000-abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string b = manage_page(state, c.query).body;
    EXPECT_NE(b.find(std::string("value=\"") + c.value + "\">"), std::string::npos);
  }
}

TEST_F(PagesTest, OtherPagesHaveNoQueryField) {
  // Only the manage body carries {q}; render_page with q for another page changes nothing.
  EXPECT_EQ(render_page(state, "search", "zz\"top").body, render_page(state, "search").body);
}

TEST(PageFrame, FillsOnlyThePlaceholdersOfTheTemplateAtHand) {
  // Every occurrence of a known placeholder is replaced, while {q} belongs to another template and
  // stays. {WHERE} gets the "local &middot; " prefix, and the storage text is inserted as given
  // without being escaped again.
  std::string out = page_frame("{TITLE}|{VERSION}|{WHERE}|{TITLE}|{q}", "T", "index", "S&amp;");
  EXPECT_EQ(out, "T|1.1.0|local &middot; S&amp;|T|{q}");
  // The trash page's navigation marks manage.php as active.
  std::string nav = page_frame("{NAV}", "T", "trash", "");
  EXPECT_NE(nav.find("<a href=\"manage.php\" class=\"on\">"), std::string::npos);
  EXPECT_EQ(nav.back(), '>');  // no line feed after the last entry
}

TEST(Assets, ScriptAndStyleAnswers) {
  HttpAnswer js = serve_app_js();
  EXPECT_EQ(js.status, 200u);
  ASSERT_EQ(js.headers.size(), 1u);
  EXPECT_EQ(js.headers[0].second, "application/javascript; charset=utf-8");
  EXPECT_NE(js.body.find("'use strict'"), std::string::npos);
  // The built-in script with the browsers' program files in their Linux form: the one
  // placeholder filled, nothing else changed.
  const std::string hint = "'No Edge or Chrome found. Put the full path to chromium, chrome or msedge here.'";
  EXPECT_NE(js.body.find(hint), std::string::npos);
  EXPECT_EQ(js.body.find(".exe"), std::string::npos);
  std::string built(assets::find("app.js"));
  const auto at = built.find("{BROWSER_FILES}");
  ASSERT_NE(at, std::string::npos);
  // 15 is the length of "{BROWSER_FILES}", so only the placeholder is swapped. The served script
  // must then equal the built-in one byte for byte.
  built.replace(at, 15, "chromium, chrome or msedge");
  EXPECT_EQ(js.body, built);
  HttpAnswer css = serve_app_css();
  ASSERT_EQ(css.headers.size(), 1u);
  EXPECT_EQ(css.headers[0].first, "Content-Type");
  EXPECT_EQ(css.headers[0].second, "text/css; charset=utf-8");
  // The stylesheet is served unchanged.
  EXPECT_EQ(css.body, assets::find("app.css"));
}

}  // namespace
}  // namespace bc
