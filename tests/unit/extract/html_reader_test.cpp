#include "extract/html_reader.hpp"
#include "extract/text.hpp"
#include "text/unicode.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace bc {
namespace {

std::string page(std::string_view body, std::string_view head = "") {
  return "<!doctype html><html><head>" + std::string(head) + "</head><body>" + std::string(body) +
         "</body></html>";
}

std::string filler(std::size_t n) { return std::string(n, 'w'); }

// The depth of the deepest element, without recursion.
std::size_t tree_depth(const HtmlNode* n) {
  std::size_t best = 0;
  std::vector<std::pair<const HtmlNode*, std::size_t>> stack{{n, 0}};
  while (!stack.empty()) {
    auto [node, d] = stack.back();
    stack.pop_back();
    best = std::max(best, d);
    const GumboVector* kids = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                              : is_element(node)                ? &node->v.element.children
                                                                : nullptr;
    if (kids == nullptr) continue;
    for (unsigned i = 0; i < kids->length; ++i)
      stack.emplace_back(static_cast<const HtmlNode*>(kids->data[i]), d + 1);
  }
  return best;
}

// The text of every text node in document order, run together, without the white space
// before the first (which the parser drops before the body but keeps within it).
std::string all_text(const HtmlNode* n) {
  std::string out;
  std::vector<const HtmlNode*> stack{n};
  while (!stack.empty()) {
    const HtmlNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) out += node->v.text.text;
    const GumboVector* kids = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                              : is_element(node)                ? &node->v.element.children
                                                                : nullptr;
    if (kids == nullptr) continue;
    for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const HtmlNode*>(kids->data[i]));
  }
  out.erase(0, out.find_first_not_of(" \t\n\r\f"));
  return out;
}

// Every element below `n`, without recursion.
std::vector<const HtmlNode*> all_elements(const HtmlNode* n) {
  std::vector<const HtmlNode*> out, stack{n};
  while (!stack.empty()) {
    const HtmlNode* node = stack.back();
    stack.pop_back();
    const GumboVector* kids = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                              : is_element(node)                ? &node->v.element.children
                                                                : nullptr;
    if (kids == nullptr) continue;
    if (node->type != GUMBO_NODE_DOCUMENT) out.push_back(node);
    for (unsigned i = 0; i < kids->length; ++i) stack.push_back(static_cast<const HtmlNode*>(kids->data[i]));
  }
  return out;
}

// The text of Gumbo's own tree of `html`, unbounded.
std::string gumbo_text(const std::string& html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::string text = all_text(out->document);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return text;
}

// The most attributes of any element, and whether an HTML noscript element holds
// elements (a browser that runs scripts reads its content as text).
std::size_t most_attributes(const HtmlDocument& doc) {
  std::size_t most = 0;
  for (const HtmlNode* e : all_elements(doc.document()))
    most = std::max<std::size_t>(most, e->v.element.attributes.length);
  return most;
}

bool noscript_holds_elements(const HtmlDocument& doc) {
  for (const HtmlNode* e : all_elements(doc.document())) {
    if (e->v.element.tag != GUMBO_TAG_NOSCRIPT || e->v.element.tag_namespace != GUMBO_NAMESPACE_HTML)
      continue;
    const GumboVector& kids = e->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i)
      if (is_element(static_cast<const HtmlNode*>(kids.data[i]))) return true;
  }
  return false;
}

TEST(ReadHtml, Metadata) {
  const std::string head =
      R"(<title>  The   Title </title>
         <meta property="og:title" content="  OG title ">
         <meta name="description" content="plain description">
         <meta property="article:author" content="Ann Author">
         <meta name="pubdate" content=" 2024-05-01 ">)";
  PageInfo p =
      read_html(R"(<html lang=" en-GB ">)" + page("<p>x</p>", head).substr(21), "https://example.org/");
  EXPECT_EQ(p.title, "OG title");
  EXPECT_EQ(p.description, "plain description");
  EXPECT_EQ(p.author, "Ann Author");
  EXPECT_EQ(p.published, "2024-05-01");
  EXPECT_EQ(p.lang, " en-GB ");

  // A blank og:title falls back to the title element; the first of several metas of a
  // kind decides even when it has no content.
  p = read_html(page("", R"(<meta property="og:title" content="   "><title>Real
      title</title><meta name="author"><meta name="author" content="later">
      <meta property="article:author" content="fallback">)"),
                "");
  EXPECT_EQ(p.title, "Real title");
  EXPECT_EQ(p.author, "fallback");
  EXPECT_EQ(p.lang, "");
}

TEST(ReadHtml, BlankInputIsAllEmpty) {
  for (std::string_view html : {"", "   \n\t ", "\xC2\xA0 \xE2\x80\x83"}) {
    PageInfo p = read_html(html, "https://example.org/");
    EXPECT_EQ(p.title, "");
    EXPECT_EQ(p.text, "");
    EXPECT_TRUE(p.headings.empty());
    EXPECT_TRUE(p.images.empty());
    EXPECT_EQ(p.links, 0u);
  }
}

TEST(ReadHtml, OneLeadingByteOrderMarkIsNoPartOfThePage) {
  const std::string doc =
      "<!doctype html><html><head><title>T</title></head><body><p>Body text</p></body></html>";
  struct Case {
    const char* name;
    std::string html;
    GumboQuirksModeEnum mode;
  };
  const Case cases[] = {
      {"no mark", doc, GUMBO_DOCTYPE_NO_QUIRKS},
      {"one mark", "\xEF\xBB\xBF" + doc, GUMBO_DOCTYPE_NO_QUIRKS},
      // Only one is a mark; a second is a character before the doctype.
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + doc, GUMBO_DOCTYPE_QUIRKS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HtmlDocument parsed(c.html);
    EXPECT_EQ(parsed.document()->v.document.doc_type_quirks_mode, c.mode);
  }
  PageInfo p = read_html("\xEF\xBB\xBF" + doc, "");
  EXPECT_EQ(p.title, "T");
  EXPECT_EQ(p.text, "Body text");
  // Without a doctype the title still stays in the head, out of the text.
  p = read_html("\xEF\xBB\xBF<title>T</title><p>Body text</p>", "");
  EXPECT_EQ(p.title, "T");
  EXPECT_EQ(p.text, "Body text");
}

TEST(ReadHtml, ControlCharactersAndNoncharactersStayAsTheyAre) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      // A vertical tab is horizontal space to normalize_text.
      {"C0 and DEL",
       "<p>a\x01"
       "b\x0B"
       "c\x1F"
       "d\x7F"
       "e</p>",
       "a\x01"
       "b c\x1F"
       "d\x7F"
       "e"},
      {"C1",
       "<p>a\xC2\x80"
       "b\xC2\x81"
       "c\xC2\x9F"
       "d</p>",
       "a\xC2\x80"
       "b\xC2\x81"
       "c\xC2\x9F"
       "d"},
      {"noncharacters",
       "<p>a\xEF\xB7\x90"
       "b\xEF\xBF\xBE"
       "c\xF4\x8F\xBF\xBF"
       "d</p>",
       "a\xEF\xB7\x90"
       "b\xEF\xBF\xBE"
       "c\xF4\x8F\xBF\xBF"
       "d"},
      // The page's own private-use characters are not taken for stand-ins.
      {"private use beside them", "<p>\xF3\xB0\x80\x80\x01\xF3\xB0\x80\x81\xF4\x8F\xBF\xBD</p>",
       "\xF3\xB0\x80\x80\x01\xF3\xB0\x80\x81\xF4\x8F\xBF\xBD"},
      // References to 0x80-0x9F stand for the Windows-1252 characters, 0x81 for itself.
      {"references", "<p>&#1;&#x85;&#x81;</p>", "\x01\xE2\x80\xA6\xC2\x81"},
      {"NUL in text is dropped", std::string("<p>a\0b</p>", 10), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_html(page(c.body), "").text, c.text);
  }
  PageInfo p = read_html(page("<p>x</p><h2>h\x01"
                              "2</h2><img src=\"/i.png\" alt=\"a\xC2\x9D"
                              "b\">",
                              "<title>t\x02"
                              "t</title><meta name=\"description\" content=\"d\xC2\x90"
                              "d\">"),
                         "");
  EXPECT_EQ(p.title,
            "t\x02"
            "t");
  EXPECT_EQ(p.description,
            "d\xC2\x90"
            "d");
  EXPECT_EQ(p.headings, std::vector<std::string>{"h\x01"
                                                 "2"});
  ASSERT_EQ(p.images.size(), 1u);
  EXPECT_EQ(p.images[0].alt,
            "a\xC2\x9D"
            "b");
}

TEST(ReadHtml, HeadingsLengthAndCap) {
  std::string body = "<h1>" + filler(199) + "</h1><h2>" + filler(200) +
                     "</h2><h2>  </h2><h3>Third <b>one</b></h3><h4>four</h4>";
  PageInfo p = read_html(page(body), "");
  ASSERT_EQ(p.headings.size(), 2u);
  EXPECT_EQ(p.headings[0], filler(199));
  EXPECT_EQ(p.headings[1], "Third one");

  // A heading nested in another comes after it.
  p = read_html(page("<h1>outer <div><h2>inner</h2></div></h1><h3>last</h3>"), "");
  EXPECT_EQ(p.headings, (std::vector<std::string>{"outer inner", "inner", "last"}));

  std::string many;
  for (int i = 0; i < 70; ++i)
    many += (i == 5 ? "<h2></h2>" : "") + std::string("<h3>h") + std::to_string(i) + "</h3>";
  p = read_html(page(many), "");
  ASSERT_EQ(p.headings.size(), 60u);
  EXPECT_EQ(p.headings.back(), "h59");
}

TEST(ReadHtml, LinksCountEveryAnchorWithHref) {
  PageInfo p =
      read_html(page(R"(<a href="/a">a</a><a>no</a><a href="">empty</a><nav><a href="#x">n</a></nav>)"), "");
  EXPECT_EQ(p.links, 3u);
}

TEST(ReadHtml, MainBlockChoice) {
  const std::string pad = filler(450);
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first of equal candidates wins",
       "<div id=content><p>first " + pad + "</p></div><article><p>other " + pad + "</p></article>",
       "first " + pad},
      // The li is a candidate with the same text as the main element; were it chosen, it
      // would not be one of its own blocks and the text would come from the body.
      {"enclosing main kept when an inner candidate holds all its text",
       "<main><ul><li class=\"post-content\">" + pad + "</li></ul></main>", "- " + pad},
      {"longest candidate wins",
       "<article><p>short</p></article><div class=\"x post-content\"><p>longer " + pad + "</p></div>",
       "longer " + pad},
      {"no candidate reads the body", "<div><p>one " + pad + "</p></div><p>two</p>", "one " + pad + "\ntwo"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_html(page(c.body), "").text, c.want) << c.name;
}

TEST(ReadHtml, ChromeAncestorsLeaveBlocksOut) {
  struct Case {
    const char* wrapper;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"(<div class="Site-Footer">)", false},
      {R"(<div class="footerish">)", true},
      {R"(<div class="nav-main">)", false},
      {R"(<div id="x" role="navigation">)", false},
      {R"(<nav>)", false},
      {R"(<aside>)", false},
      {R"(<div class="content">)", true},
  };
  const std::string pad = "<p>" + filler(450) + "</p>";
  for (const Case& c : cases) {
    std::string tag = c.wrapper;
    std::string name = tag.substr(1, tag.find_first_of(" >") - 1);
    std::string body = "<article>" + pad + tag + "<p>probe</p></" + name + "></article>";
    PageInfo p = read_html(page(body), "");
    EXPECT_EQ(p.text.find("probe") != std::string::npos, c.kept) << c.wrapper;
  }
  // The block's own class and the main block's are not tested.
  PageInfo p =
      read_html(page("<article class=\"sidebar\">" + pad + "<p class=\"sidebar\">probe</p></article>"), "");
  EXPECT_NE(p.text.find("probe"), std::string::npos);
}

TEST(ReadHtml, BlockShapes) {
  const std::string pad = "<p>" + filler(450) + "</p>";
  auto text_of = [&](const std::string& inner) {
    PageInfo p = read_html(page("<article>" + pad + inner + "</article>"), "");
    return p.text.substr(p.text.find('\n') + 1);
  };
  EXPECT_EQ(text_of("<p>Hello<br>world</p>"), "Hello\nworld");
  EXPECT_EQ(text_of("<ul><li>outer<ul><li>a</li><li>b</li></ul></li></ul>"), "- outer\n- a\n- b");
  EXPECT_EQ(text_of("<ul><li><p>only para</p></li></ul>"), "only para");
  EXPECT_EQ(text_of("<h2>Sub</h2><p>after</p>"), "\n## Sub\nafter");
  EXPECT_EQ(text_of("<p>a <a href=x>link</a><script>var s;</script><button>b</button> end</p>"),
            "a link end");
  EXPECT_EQ(text_of("<table><tr><th>head</th><td>cell</td></tr></table><h5>five</h5><h6>six</h6>"), "cell");
}

TEST(ReadHtml, ShortTextFallsBackToBody) {
  // Kept blocks of 399 characters give way to a longer body text; at 400 they stay.
  for (std::size_t n : {399u, 400u}) {
    PageInfo p = read_html(page("<article><p>" + filler(n) + "</p></article><div>outside words</div>"), "");
    if (n == 399)
      EXPECT_EQ(p.text, filler(399) + " outside words");
    else
      EXPECT_EQ(p.text, filler(400));
  }
}

TEST(ReadHtml, ImagesResolveAndDeduplicate) {
  const std::string body = R"(<img src="  /a.png " alt=" The
     picture "><img src="https://example.org/a.png"><img src="data:image/png;base64,xx"><img src="DATA:odd">
     <img src=""><img alt="no src"><img src="b c.jpg">)";
  PageInfo p = read_html(page(body), "https://example.org/dir/page.html");
  ASSERT_EQ(p.images.size(), 3u);
  EXPECT_EQ(p.images[0].src, "https://example.org/a.png");
  EXPECT_EQ(p.images[0].alt, "The\n picture");
  EXPECT_EQ(p.images[1].src, "data:odd");
  EXPECT_EQ(p.images[2].src, "https://example.org/dir/b%20c.jpg");

  p = read_html(page(body), "");
  ASSERT_EQ(p.images.size(), 4u);
  EXPECT_EQ(p.images[0].src, "/a.png");
  EXPECT_EQ(p.images[3].src, "b c.jpg");
}

TEST(ReadHtml, PreviewImageFirstBeyondTheCap) {
  std::string body;
  for (int i = 0; i < 45; ++i) body += "<img src=\"/i" + std::to_string(i) + ".png\">";
  PageInfo p =
      read_html(page(body, R"(<meta property="og:image" content=" /i3.png ">)"), "https://example.org/x/");
  ASSERT_EQ(p.images.size(), 41u);
  EXPECT_EQ(p.images[0].src, "https://example.org/i3.png");
  EXPECT_EQ(p.images[0].alt, "og:image");
  EXPECT_EQ(p.images[1].src, "https://example.org/i0.png");
  EXPECT_EQ(p.images[40].src, "https://example.org/i39.png");
}

TEST(ReadHtml, NoscriptContentMakesNoElements) {
  // As in a browser that runs scripts: the tracking pixel in the head neither becomes an
  // image nor ends the head, and fallback markup in the body adds no link, image or heading.
  const std::string html =
      "<html><head><title>T</title><noscript><img height=1 src=\"https://px.example.net/tr?id=1\"></noscript>"
      "<meta name=\"description\" content=\"D\"></head><body><noscript><a href=/x><img src=/fallback.jpg></a>"
      "<h2>No script</h2><div id=content>" +
      filler(900) + "</div></noscript><article><p>" + filler(450) +
      "</p><img src=/real.jpg></article><svg><noscript><text>in svg</text></noscript></svg></body></html>";
  PageInfo p = read_html(html, "https://example.org/");
  EXPECT_EQ(p.description, "D");
  EXPECT_EQ(p.links, 0u);
  EXPECT_TRUE(p.headings.empty());
  ASSERT_EQ(p.images.size(), 1u);
  EXPECT_EQ(p.images[0].src, "https://example.org/real.jpg");
  EXPECT_EQ(p.text, filler(450));
  HtmlDocument doc(html);
  EXPECT_EQ(select_first(doc.document(), Selector("head"))->v.element.children.length, 3u);
}

TEST(ElementText, WordsOfAllTextNodes) {
  HtmlDocument doc(
      page("<div id=t>Spl<b>it</b>\n  word <script>no</script><svg><text>no</text></svg>"
           "<template>no</template><noscript>no</noscript><!-- no -->tail&amp;more</div>"));
  const HtmlNode* t = select_first(doc.document(), Selector("[id=\"t\"]"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(element_text(t), "Spl it word tail&more");
  std::string raw;
  collect_text(t, raw);
  EXPECT_EQ(raw.substr(0, 7), "Spl it ");
}

TEST(ElementText, CharacterCountMatchesTheText) {
  // Every kind of space the patterns know, skipped subtrees, and candidates inside them.
  HtmlDocument doc(
      page("<div id=a> lead\xC2\xA0 <b>x</b>\xE1\xA0\x8Ey\xE3\x80\x80z\t</div>"
           "<noscript><div id=content>hidden words</div></noscript><p>caf\xC3\xA9 \xF0\x9F\x98\x80</p>"
           "<svg><title>t</title></svg><template><p>tpl</p></template><p> </p><pre>a\n\n  b</pre>"));
  std::size_t checked = 0;
  for (const HtmlNode* n :
       select_all(doc.document(), Selector("html, body, div, p, b, pre, title, noscript, svg"))) {
    EXPECT_EQ(element_text_chars(n), count_chars(element_text(n)))
        << local_name(n) << ": " << element_text(n);
    ++checked;
  }
  EXPECT_GE(checked, 10u);
}

TEST(NormalizeTextQuick, SameAsNormalizeText) {
  // Random texts over the characters the patterns treat specially, and a letter.
  const std::vector<std::string> alphabet = {
      "a", " ", "\n", "\t", "\r", "\x0B", "\xC2\xA0", "\xE1\xA0\x8E", "\xE3\x80\x80", "\xC3\xA9", "\xC2\x85"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) s += alphabet[rng() % (round % 2 ? 4 : alphabet.size())];
    ASSERT_EQ(normalize_text_quick(s), normalize_text(s)) << ::testing::PrintToString(s);
  }
  for (std::string_view s : {"a\n\n## b\nc", "x \ny", " a", "a ", "a\n\n\nb", "a  b", "\xC2\xA0"})
    EXPECT_EQ(normalize_text_quick(s), normalize_text(s)) << s;
}

TEST(SelectAttr, FirstMatchDecides) {
  HtmlDocument doc(
      page("", R"(<meta name="a"><meta name="a" content="second"><meta name='b' content=" B ">)"));
  EXPECT_EQ(select_attr(doc, R"(meta[name="a"])"), "");
  EXPECT_EQ(select_attr(doc, "meta[name='b']"), "B");
  EXPECT_EQ(select_attr(doc, R"(meta[name="none"], meta[name=b])"), "B");
}

TEST(Selector, Grammar) {
  HtmlDocument doc(
      page(R"(<div class="a post-content b" data-x="1">d</div><DIV ID="Up">u</DIV><span lang=en>s</span>)"));
  struct Case {
    const char* sel;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"div", 2},
      {"DIV", 2},
      {"[class*=\"post-content\"]", 1},
      {"[class*=\"Post\"]", 0},
      {"[class=\"a\"]", 0},
      {"div[data-x]", 1},
      {"[ID*=\"Up\"]", 1},
      {"span[lang=en], div[id]", 2},
      {"p", 0},
      {"[class*=\"\"]", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(select_all(doc.document(), Selector(c.sel)).size(), c.count) << c.sel;
  for (const char* bad : {"", "div >", "[", "[x=]", "a b", "div,", ":hover"})
    EXPECT_FALSE(Selector::parse(bad).has_value()) << bad;
}

TEST(ReadHtml, BrokenMarkupStillReads) {
  const std::string pad = filler(450);
  PageInfo p = read_html(
      "<html><body><article><p>one " + pad + "<p>two<div><p>three</article><li>x<td>y</b></i><<><p", "");
  EXPECT_EQ(p.text, "one " + pad + "\ntwo\nthree");
  p = read_html(std::string("<p>bad \xFF\xFE bytes</p>\0<p>after nul</p>", 37), "");
  EXPECT_NE(p.text.find("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"), std::string::npos);
}

TEST(HostilePages, DeepNestingIsBoundedAndReadable) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>x";
  PageInfo p = read_html(deep, "");
  // Text beyond the bound joins the deepest element kept; none of it is lost.
  EXPECT_EQ(p.text.substr(0, 5), "x x x");
  EXPECT_EQ(std::count(p.text.begin(), p.text.end(), 'x'), 100000);
  HtmlDocument doc(deep);
  EXPECT_LE(tree_depth(doc.document()), 520u);

  // Formatting elements closed across a block leave the block open in the parser.
  std::string misnested;
  for (int i = 0; i < 50000; ++i) misnested += "<b><div></b>y";
  HtmlDocument doc2(misnested);
  EXPECT_LE(tree_depth(doc2.document()), 1600u);
}

TEST(HostilePages, WalksAndFreeingNeedNoRecursion) {
  // Inline elements nest at no cost to the parser; with the bound lifted the tree is
  // 100,000 levels deep, and reading and freeing it must not use the call stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<span>z";
  deep = "<article>" + deep + "</article>";
  {
    HtmlDocument doc(deep, HtmlLimits{1000000, 256});
    EXPECT_GT(tree_depth(doc.document()), 100000u);
    const HtmlNode* body = select_first(doc.document(), Selector("body"));
    EXPECT_EQ(element_text(body).size(), 2 * 100000 - 1u);
    std::string inl;
    inline_text(body, inl);
    EXPECT_EQ(inl, std::string(100000, 'z'));
    EXPECT_EQ(select_all(doc.document(), Selector("span")).size(), 100000u);
  }
}

TEST(HostilePages, ManyAttributesAreCut) {
  std::string tag = "<div";
  for (int i = 0; i < 40000; ++i) tag += " a" + std::to_string(i) + "=1";
  HtmlDocument doc(tag + " id=late>text</div>");
  const HtmlNode* d = select_first(doc.document(), Selector("div"));
  ASSERT_NE(d, nullptr);
  EXPECT_NE(attr_value(d, "a255"), nullptr);
  EXPECT_EQ(attr_value(d, "a256"), nullptr);
  EXPECT_EQ(element_text(d), "text");
}

TEST(HostilePages, ReopenedFormattingIsBounded) {
  // Every paragraph reopens each b left open before it: 49 kB would make 5 million elements.
  std::string bomb = "<body>";
  for (int i = 0; i < 500; ++i) bomb += "<p><b id=" + std::to_string(i) + ">x</p>";
  for (int i = 0; i < 10000; ++i) bomb += "<p>y";
  PageInfo p = read_html(bomb, "");
  EXPECT_EQ(std::count(p.text.begin(), p.text.end(), 'x'), 500);
  EXPECT_EQ(std::count(p.text.begin(), p.text.end(), 'y'), 10000);
}

TEST(HostilePages, TreeBudgetFallbacks) {
  const std::string html = page("<p>one <a href=/x>two</a> <b>three</b></p>");
  const Selector body("body");
  auto body_text = [&](const HtmlDocument& doc) { return element_text(select_first(doc.document(), body)); };
  {
    HtmlDocument doc(html, HtmlLimits{512, 256, 1});
    EXPECT_EQ(body_text(doc), "");  // read as an empty page
  }
  // The smallest budget that reads any text lies below what the whole page needs, so
  // the page is read without its formatting elements there.
  std::size_t lo = 1, hi = 1 << 20;
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    HtmlDocument doc(html, HtmlLimits{512, 256, mid});
    (body_text(doc).empty() ? lo : hi) = mid;
  }
  HtmlDocument doc(html, HtmlLimits{512, 256, hi});
  EXPECT_EQ(body_text(doc), "one two three");
  EXPECT_EQ(select_all(doc.document(), Selector("a, b")).size(), 0u);
  HtmlDocument full(html);
  EXPECT_EQ(select_all(full.document(), Selector("a, b")).size(), 2u);
}

TEST(HostilePages, TagSoup) {
  // Random soup of the pieces the tokenizer and the bound care about: nothing may crash,
  // and with bounds out of reach the bound leaves the page alone.
  const std::vector<std::string> pieces = {"<div",
                                           ">",
                                           "</",
                                           "<!--",
                                           "-->",
                                           "--!>",
                                           "<svg>",
                                           "</svg>",
                                           "<b>",
                                           "</b>",
                                           "'",
                                           "\"",
                                           "=",
                                           " ",
                                           "x",
                                           "<script>",
                                           "</script",
                                           "<![CDATA[",
                                           "]]>",
                                           "/>",
                                           "<p",
                                           "<table>",
                                           "<td>",
                                           "&amp;",
                                           "\xFF",
                                           "<math>",
                                           "<a href=",
                                           "<img src=/i.png>",
                                           "<title>",
                                           "</title>",
                                           "<!doctype html>",
                                           "<?x",
                                           "<li>",
                                           "<h2>",
                                           "\n",
                                           "<template>",
                                           "<plaintext>",
                                           "<foreignObject>",
                                           "<select><option>",
                                           "</div>",
                                           "<article>",
                                           "<br/>"};
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::string soup;
    const int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) soup += pieces[rng() % pieces.size()];
    EXPECT_EQ(bound_html(soup, 1u << 30, 1u << 30), std::nullopt) << soup;
    PageInfo p = read_html(soup, "https://example.org/");
    EXPECT_TRUE(is_valid_utf8(p.text));
    HtmlDocument tight(soup, HtmlLimits{4, 2, 0});
    EXPECT_LE(tree_depth(tight.document()), 64u) << soup;
  }

  // Foreign content and the elements whose closing closes it, spliced in front of a deep
  // page: the depth bound holds after the soup, and the bounded page reads as the same
  // text as Gumbo's tree of the whole page (only the page's divs are beyond the bound).
  const std::vector<std::string> foreign = {"<svg>",
                                            "</svg>",
                                            "<math>",
                                            "</math>",
                                            "<mi>",
                                            "</mi>",
                                            "<mglyph>",
                                            "<annotation-xml encoding=text/html>",
                                            "<annotation-xml>",
                                            "</annotation-xml>",
                                            "<foreignObject>",
                                            "</foreignObject>",
                                            "<desc>",
                                            "<title>",
                                            "</title>",
                                            "<font>",
                                            "<font color=red>",
                                            "</font>",
                                            "<p>",
                                            "</p>",
                                            "<li>",
                                            "</li>",
                                            "<ul>",
                                            "<dd>",
                                            "<table>",
                                            "<tr>",
                                            "<td>",
                                            "</td>",
                                            "</table>",
                                            "<select>",
                                            "</select>",
                                            "<b>",
                                            "</b>",
                                            "<span>",
                                            "</span>",
                                            "<div>",
                                            "</div>",
                                            "<![CDATA[",
                                            "]]>",
                                            "<script>",
                                            "</script>",
                                            "<style>",
                                            "</style>",
                                            "<textarea>",
                                            "<!--",
                                            "-->",
                                            ">",
                                            "x",
                                            "<g>",
                                            "</g>",
                                            "<g/>",
                                            "<br>",
                                            "</br>",
                                            "<!doctype html>",
                                            "<template>",
                                            "</template>",
                                            "<option>",
                                            "<button>",
                                            "<h1>",
                                            "<object>",
                                            "<input>",
                                            "<a>",
                                            "</a>",
                                            "<image>",
                                            "</t>",
                                            "<foo>",
                                            "</baz>"};
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<div>x";
  for (int round = 0; round < 1500; ++round) {
    std::string soup;
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) soup += foreign[rng() % foreign.size()];
    SCOPED_TRACE(soup);
    const std::string page = soup + deep;
    HtmlDocument doc(page, HtmlLimits{24, 256});
    EXPECT_LE(tree_depth(doc.document()), 24u + 20 + 3);
    EXPECT_EQ(all_text(doc.document()), gumbo_text(page));
  }
}

// Foreign content (svg, math) as the parser reads it: a few bytes in front of a page must
// not leave the bounds behind, and the bounded page reads as the same text.
TEST(HostilePages, BoundsHoldAfterForeignContent) {
  const char* prefixes[] = {
      "<svg><font><script>",    // font breaks out only with color, face or size
      "<b><svg></b><![CDATA[",  // svg and math are not special elements
      "<span><math></span><![CDATA[",
      "<b><div><math></b><![CDATA[",   // the adoption agency closes the math
      "<p><b></p><svg></b><![CDATA[",  // ... also in a b reopened for the svg
      "<p><svg></p><![CDATA[",         // closing the p closes what is open in it
      "<ul><li><svg></li><![CDATA[",
      "<table><tr><td><math></td><![CDATA[",
      "<math><mi><style><![CDATA[</style>",                                 // a MathML text integration point
      "<math><mi><option><![CDATA[",                                        // ... takes HTML start tags
      "<math><annotation-xml encoding=Text/HTML><style><![CDATA[</style>",  // an HTML integration point
      "<svg><foreignObject><span></foreignObject><style><![CDATA[</style>",  // end tags by namespace
      "<svg><title><div></title><style><![CDATA[</style>",
      "<select><select>",           // a select in a select ends it
      "<foo><svg></baz><![CDATA[",  // Gumbo: an unknown end tag closes the nearest unknown element
  };
  std::string deep, attrs = "<div";
  for (int i = 0; i < 2000; ++i) deep += "<div>x";
  for (int i = 0; i < 40; ++i) attrs += " a" + std::to_string(i) + "=1";
  attrs += ">y</div>";
  const std::string noscript = "<noscript><p><img src=/n.png>z</p></noscript>";
  const HtmlLimits limits{16, 4};
  for (const char* prefix : prefixes) {
    SCOPED_TRACE(prefix);
    const std::string page = prefix + deep;
    HtmlDocument doc(page, limits);
    EXPECT_LE(tree_depth(doc.document()), 32u);
    EXPECT_EQ(all_text(doc.document()), gumbo_text(page));
    EXPECT_LE(most_attributes(HtmlDocument(prefix + attrs, limits)), 4u);
    EXPECT_FALSE(noscript_holds_elements(HtmlDocument(prefix + noscript, limits)));
  }
}

TEST(BoundHtml, OrdinaryPagesPassUnchanged) {
  // Sloppy but ordinary markup: unclosed paragraphs, list items and cells, inline svg
  // with self-closing children, tags inside scripts and comments, misnested formatting.
  std::string body;
  for (int i = 0; i < 2000; ++i) {
    body += "<p>para <b>bold <i>both</b> italic</i><ul><li>item<li>item</ul><dl><dt>t<dd>def<dt>u</dl>";
    body += "<table><tr><td>cell<td>cell<tr><td>cell<br/><img src=x></table>";
    body += "<svg><path d='M0'/><g/><use href='#a'/></svg><script>if (a<b) document.write('<div>')</script>";
    body += "<!-- <div><div> --><textarea><div></textarea><div title='a>b'><span>s</span></div>";
    body += "<table><tr><td><div>in cell</table>";
  }
  EXPECT_FALSE(bound_html(page(body), 64).has_value());
}

TEST(BoundHtml, CutsOnlyBeyondTheBound) {
  EXPECT_EQ(bound_html("<div><div><div>x</div></div></div><div>y", 2).value(),
            "<div><div>x</div></div></div><div>y");
  EXPECT_EQ(bound_html("<svg><g><g>", 2).value(), "<svg><g>");
  EXPECT_EQ(bound_html("<svg><g/><g/><g/>", 2), std::nullopt);
  // An HTML tag breaks out of foreign content: self-closing no longer closes.
  EXPECT_EQ(bound_html("<svg><div/><div/><div/>", 2).value(), "<svg><div/><div/>");
  // font breaks out only with color, face or size (among the attributes kept).
  EXPECT_EQ(bound_html("<svg><font><g/><g/>", 2), std::nullopt);
  EXPECT_EQ(bound_html("<svg><font size=2><g/><g/>", 2).value(), "<svg><font size=2><g/>");
  EXPECT_EQ(bound_html("<svg><font a=1 size=2><g/><g/>", 2, 1).value(), "<svg><font a=1 ><g/><g/>");
  EXPECT_EQ(bound_html("<b a=1 b=2 c=3 d=4>", 9, 2).value(), "<b a=1 b=2 >");
  EXPECT_EQ(bound_html("<p><A href=x>a</A> <b>b</b><i/></p>", 9, 9, true).value(), "<p>a b</p>");
  // Noscript content goes, except where the parser does not read it as raw text.
  EXPECT_EQ(bound_html("<noscript a=1><p>x</noscript><noscript></noscript>").value(),
            "<noscript a=1></noscript><noscript></noscript>");
  EXPECT_EQ(bound_html("<NoScript>a</NOSCRIPTx></noscript >b<noscript>cut to the end").value(),
            "<NoScript></noscript >b<noscript>");
  EXPECT_EQ(bound_html("<svg><noscript><g/></noscript></svg><select><noscript>o</noscript></select>"),
            std::nullopt);
  EXPECT_EQ(bound_html("<svg><foreignObject><noscript><p>x</noscript>").value(),
            "<svg><foreignObject><noscript></noscript>");
}

// Removing a tag never joins what stood around it into a new one: a "<" left before a
// removed tag stays text, however the removals chain, so the bounded page holds none of
// what was removed and reads as the same text.
TEST(BoundHtml, RemovingATagMakesNoNewOne) {
  const struct {
    std::string html;
    std::size_t depth;
    bool drop_formatting;
    std::string bounded;
  } cases[] = {
      {"<<i>tt>x</tt>", 512, true, "&lt;tt>x"},
      {"<<i>b>", 512, true, "&lt;b>"},
      {"<<<i>i>i>", 512, true, "<&lt;i>i>"},
      {"<<i><b>/u>", 512, true, "&lt;/u>"},
      {"<</i>!-- x -->", 512, true, "&lt;!-- x -->"},
      {"a <<b> b>", 512, true, "a < b>"},
      {"<div><<div>div>", 1, false, "<div>&lt;div>"},
      {"</<i>b>", 512, true, std::string()},  // a bogus comment: nothing is removed from it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(bound_html(c.html, c.depth, 256, c.drop_formatting).value_or(""), c.bounded);
  }

  const Selector formatting("a, b, big, code, em, font, i, nobr, s, small, strike, strong, tt, u");
  const HtmlLimits unbounded{1u << 30, 1u << 30};
  const std::vector<std::string> pieces = {
      "<",   "</",  "<i>", "</i>", "<b>", "</b>",  "<tt>",   "i>",   "b>",     "tt>",   "/b>",       "/i>",
      "!--", "-->", "?x>", "x",    " ",   "<div>", "</div>", "div>", "<span>", "span>", "a href=/>", "<a>"};
  std::mt19937 rng(20);
  for (int round = 0; round < 2000; ++round) {
    std::string soup;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) soup += pieces[rng() % pieces.size()];
    SCOPED_TRACE(soup);
    // Without its formatting elements the page holds none, and the same text.
    const std::string plain = bound_html(soup, 512, 256, true).value_or(soup);
    HtmlDocument before(soup, unbounded), after(plain, unbounded);
    EXPECT_TRUE(select_all(after.document(), formatting).empty()) << plain;
    EXPECT_EQ(all_text(after.document()), all_text(before.document())) << plain;
    // Cut to two levels of open elements, the page opens no more: below the document,
    // html and body, two elements and the text in them.
    const std::string shallow = bound_html(plain, 2).value_or(plain);
    HtmlDocument cut(shallow, unbounded);
    EXPECT_LE(tree_depth(cut.document()), 5u) << shallow;
  }
}

}  // namespace
}  // namespace bc
