// The bound on hostile pages declared in html_reader.hpp. A light scan of the tokens
// (tags, comments, raw text) keeps an estimate of the parser's stack of open elements:
// end tags pop it the way the tree builder would in the common cases, the end tag of a
// formatting element moves it below the blocks opened in it (as the adoption agency does), and
// foreign content (svg, math) follows the tree builder's rules for it: elements carry
// their namespace, integration points take HTML start tags, a fixed set of start tags
// breaks out, CDATA sections exist only there, and end tags close foreign elements of
// their name. The estimate must not fall behind the parser in foreign content: where it
// did, a raw text or CDATA section it took for unended would end the scan early.
// The same scan empties noscript elements, which Gumbo (it has no scripting flag) would
// otherwise read as markup.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>
#include <cstdint>
#include <cstring>

#include <gumbo.h>

#include "extract/html_entities.hpp"
#include "extract/html_reader.hpp"
#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace bc {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gumbo's tag of a lower-case name; GUMBO_TAG_UNKNOWN for a name it does not know.
GumboTag tag_of(std::string_view name) {
  return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
}

constexpr std::string_view VOID[] = {"area",  "base",   "br",       "col",     "embed",  "hr",    "img",
                                     "image", "input",  "link",     "meta",    "source", "track", "wbr",
                                     "param", "keygen", "basefont", "bgsound", "frame"};

// Elements whose end tag may be left out: the parser closes them itself, so they never
// pile up without an element of the estimate between them.
constexpr std::string_view OPTIONAL_END[] = {
    "p",  "li", "dd",    "dt",    "option", "optgroup", "rb",       "rt",   "rtc",  "rp",  "tr",
    "td", "th", "tbody", "thead", "tfoot",  "caption",  "colgroup", "html", "head", "body"};

// Of those, the ones kept in the estimate: closing one closes what is open in it, and
// td and th bound scopes.
constexpr std::string_view TRACKED_OPTIONAL_END[] = {"p",      "li",       "dd", "dt",  "td", "th",
                                                     "option", "optgroup", "rb", "rtc", "rp", "rt"};

// Of those, the ones whose end tag the parser takes as "any other end tag".
constexpr std::string_view ANY_OTHER_END[] = {"option", "optgroup", "rb", "rtc", "rp", "rt"};

// Elements that "generate implied end tags" closes.
constexpr std::string_view IMPLIED_END[] = {"dd", "dt", "li", "optgroup", "option",
                                            "p",  "rb", "rp", "rt",       "rtc"};

constexpr std::string_view RAW_TEXT[] = {"script",   "style",    "xmp",   "iframe",   "noembed",
                                         "noframes", "textarea", "title", "plaintext"};

constexpr std::string_view FORMATTING[] = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                           "nobr", "s", "small", "strike", "strong", "tt",   "u"};

// The parser's "special" HTML elements. Gumbo predates search and dialog and reads
// them as ordinary elements, so they are left out here as well.
constexpr std::string_view SPECIAL[] = {
    "address",    "applet",  "area",   "article", "aside",     "base",     "basefont", "bgsound",
    "blockquote", "body",    "br",     "button",  "caption",   "center",   "col",      "colgroup",
    "dd",         "details", "dir",    "div",     "dl",        "dt",       "embed",    "fieldset",
    "figcaption", "figure",  "footer", "form",    "frame",     "frameset", "h1",       "h2",
    "h3",         "h4",      "h5",     "h6",      "head",      "header",   "hgroup",   "hr",
    "html",       "iframe",  "img",    "input",   "keygen",    "li",       "link",     "listing",
    "main",       "marquee", "menu",   "meta",    "nav",       "noembed",  "noframes", "noscript",
    "object",     "ol",      "p",      "param",   "plaintext", "pre",      "script",   "section",
    "select",     "source",  "style",  "summary", "table",     "tbody",    "td",       "template",
    "textarea",   "tfoot",   "th",     "thead",   "title",     "tr",       "track",    "ul",
    "wbr",        "xmp"};

// HTML elements that bound "has an element in scope".
constexpr std::string_view SCOPE_EDGE[] = {"applet", "caption", "html",   "table",   "td",
                                           "th",     "marquee", "object", "template"};

// MathML text integration points; with annotation-xml, the special MathML elements.
constexpr std::string_view MATH_TEXT_POINT[] = {"mi", "mo", "mn", "ms", "mtext"};

// SVG HTML integration points, and the special SVG elements.
constexpr std::string_view SVG_HTML_POINT[] = {"foreignobject", "desc", "title"};

// Start tags that close an open p element in button scope. Gumbo closes none on search
// or dialog; table is handled apart (it does not in quirks mode).
constexpr std::string_view CLOSES_P[] = {
    "address",    "article", "aside",  "blockquote", "center", "details",   "dir",  "div", "dl", "fieldset",
    "figcaption", "figure",  "footer", "header",     "hgroup", "main",      "menu", "nav", "ol", "p",
    "section",    "summary", "ul",     "h1",         "h2",     "h3",        "h4",   "h5",  "h6", "pre",
    "listing",    "form",    "li",     "dd",         "dt",     "plaintext", "hr",   "xmp"};

// Start tags that end foreign content (font only with color, face or size).
constexpr std::string_view BREAKOUT[] = {
    "b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
    "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
    "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
    "small", "span",  "strong",     "strike", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"};

// Start and end tags in a table cell that close the cell first.
constexpr std::string_view CLOSES_CELL_START[] = {"caption", "col", "colgroup", "tbody", "td",
                                                  "tfoot",   "th",  "thead",    "tr"};
constexpr std::string_view CLOSES_CELL_END[] = {"tbody", "tfoot", "thead", "tr"};

// Start tags that end a select element inside a table.
constexpr std::string_view ENDS_SELECT_IN_TABLE[] = {"caption", "table", "tbody", "tfoot",
                                                     "thead",   "tr",    "td",    "th"};

// Elements that put a marker on the list of active formatting elements (caption is not
// kept in the estimate).
constexpr std::string_view MARKERS[] = {"applet", "object", "marquee", "template", "td", "th"};

// Start tags before which the parser does not reopen the formatting elements closed
// while still active.
constexpr std::string_view NO_RECONSTRUCT[] = {
    "html",       "base",     "basefont", "bgsound", "link",     "meta",    "noframes", "script",
    "style",      "template", "title",    "body",    "frameset", "address", "article",  "aside",
    "blockquote", "center",   "details",  "dir",     "div",      "dl",      "fieldset", "figcaption",
    "figure",     "footer",   "header",   "hgroup",  "main",     "menu",    "nav",      "ol",
    "p",          "section",  "summary",  "ul",      "h1",       "h2",      "h3",       "h4",
    "h5",         "h6",       "pre",      "listing", "form",     "li",      "dd",       "dt",
    "plaintext",  "table",    "hr",       "param",   "source",   "track",   "textarea", "iframe",
    "noembed",    "noscript", "caption",  "col",     "colgroup", "frame",   "head",     "tbody",
    "td",         "tfoot",    "th",       "thead",   "tr",       "rb",      "rtc",      "rp",
    "rt"};

// Start tags that a select element takes; it ignores the others.
constexpr std::string_view IN_SELECT[] = {"option", "optgroup", "hr", "script", "template"};

enum class Ns : unsigned char { html, svg, math };

// The sets above by Gumbo's tag of a name (every name in them is one Gumbo knows), so
// that a tag is classed by one lookup of its name.
enum Kind : std::uint32_t {
  K_VOID = 1u << 0,
  K_OPTIONAL_END = 1u << 1,
  K_TRACKED_OPTIONAL_END = 1u << 2,
  K_ANY_OTHER_END = 1u << 3,
  K_IMPLIED_END = 1u << 4,
  K_RAW_TEXT = 1u << 5,
  K_FORMATTING = 1u << 6,
  K_SPECIAL = 1u << 7,
  K_SCOPE_EDGE = 1u << 8,
  K_MATH_TEXT_POINT = 1u << 9,
  K_SVG_HTML_POINT = 1u << 10,
  K_CLOSES_P = 1u << 11,
  K_BREAKOUT = 1u << 12,
  K_CLOSES_CELL_START = 1u << 13,
  K_CLOSES_CELL_END = 1u << 14,
  K_ENDS_SELECT_IN_TABLE = 1u << 15,
  K_MARKERS = 1u << 16,
  K_NO_RECONSTRUCT = 1u << 17,
  K_IN_SELECT = 1u << 18,
};

class Kinds {
 public:
  Kinds() {
    add(VOID, K_VOID);
    add(OPTIONAL_END, K_OPTIONAL_END);
    add(TRACKED_OPTIONAL_END, K_TRACKED_OPTIONAL_END);
    add(ANY_OTHER_END, K_ANY_OTHER_END);
    add(IMPLIED_END, K_IMPLIED_END);
    add(RAW_TEXT, K_RAW_TEXT);
    add(FORMATTING, K_FORMATTING);
    add(SPECIAL, K_SPECIAL);
    add(SCOPE_EDGE, K_SCOPE_EDGE);
    add(MATH_TEXT_POINT, K_MATH_TEXT_POINT);
    add(SVG_HTML_POINT, K_SVG_HTML_POINT);
    add(CLOSES_P, K_CLOSES_P);
    add(BREAKOUT, K_BREAKOUT);
    add(CLOSES_CELL_START, K_CLOSES_CELL_START);
    add(CLOSES_CELL_END, K_CLOSES_CELL_END);
    add(ENDS_SELECT_IN_TABLE, K_ENDS_SELECT_IN_TABLE);
    add(MARKERS, K_MARKERS);
    add(NO_RECONSTRUCT, K_NO_RECONSTRUCT);
    add(IN_SELECT, K_IN_SELECT);
  }
  bool has(GumboTag tag, std::uint32_t kind) const { return (bits_[tag] & kind) != 0; }

 private:
  template <std::size_t N>
  void add(const std::string_view (&set)[N], std::uint32_t kind) {
    for (std::string_view name : set) bits_[tag_of(name)] |= kind;
  }
  std::array<std::uint32_t, GUMBO_TAG_LAST + 1> bits_{};
};

struct Open {
  std::string name;  // lower-case
  Ns ns = Ns::html;
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  bool special = false;     // in the parser's "special" category
  bool scope_edge = false;  // bounds "has an element in scope"
  bool text_point = false;  // a MathML text integration point
  bool html_point = false;  // an HTML integration point
  bool marker = false;      // puts a marker on the list of active formatting elements
  std::uint64_t id = 0;     // a formatting element's entry on that list; 0 for others
};

// An entry of the parser's list of active formatting elements; id 0 is a marker.
struct Active {
  std::uint64_t id = 0;
  std::string name;
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::string_view attrs;  // as written: entries of the same name and attributes are one kind
  bool open = true;        // its element is on the stack
};

struct Attr {
  std::size_t start = 0, end = 0;              // the whole attribute
  std::size_t name_end = 0;                    // the name is [start, name_end)
  std::size_t value_start = 0, value_end = 0;  // empty when it has none
};

struct Tag {
  std::string name;  // lower-case
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::size_t end = std::string_view::npos;  // one past '>'; npos when the input ends inside the tag
  bool self_closing = false;
  std::vector<Attr> attrs;
};

// Reads the tag whose name starts at `i` (just after "<" or "</"), as the tokenizer does.
Tag read_tag(std::string_view s, std::size_t i) {
  Tag t;
  while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>') t.name.push_back(ascii_lower(s[i++]));
  t.tag = tag_of(t.name);
  for (;;) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) return t;
    if (s[i] == '>') {
      t.end = i + 1;
      return t;
    }
    if (s[i] == '/') {
      if (i + 1 < s.size() && s[i + 1] == '>') {
        t.self_closing = true;
        t.end = i + 2;
        return t;
      }
      ++i;
      continue;
    }
    Attr a;
    a.start = i++;
    while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    a.name_end = i;
    std::size_t j = i;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j < s.size() && s[j] == '=') {
      ++j;
      while (j < s.size() && is_space(s[j])) ++j;
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
        const std::size_t close = s.find(s[j], j + 1);
        if (close == std::string_view::npos) return t;
        a.value_start = j + 1;
        a.value_end = close;
        i = close + 1;
      } else {
        a.value_start = j;
        while (j < s.size() && !is_space(s[j]) && s[j] != '>') ++j;
        a.value_end = j;
        i = j;
      }
    }
    a.end = i;
    t.attrs.push_back(a);
  }
}

// Position just past the end tag "</name" (any case) that ends raw text, or npos.
std::size_t raw_text_end(std::string_view s, std::size_t i, std::string_view name) {
  for (;;) {
    i = s.find("</", i);
    if (i == std::string_view::npos) return i;
    std::size_t k = i + 2;
    bool same = k + name.size() <= s.size();
    for (std::size_t m = 0; same && m < name.size(); ++m) same = ascii_lower(s[k + m]) == name[m];
    k += name.size();
    if (same && k < s.size() && (is_space(s[k]) || s[k] == '/' || s[k] == '>')) return i;
    i += 2;
  }
}

class Bounder {
 public:
  Bounder(std::string_view s, std::size_t max_depth, std::size_t max_attrs, bool drop_formatting)
      : s_(s), max_depth_(max_depth), max_attrs_(max_attrs), drop_formatting_(drop_formatting) {}

  std::optional<std::string> run() {
    std::size_t i = 0;
    while (i < s_.size()) {
      const std::size_t lt = s_.find('<', i);
      text(s_.substr(i, lt - i));
      i = lt;
      if (i == std::string_view::npos || i + 1 >= s_.size()) break;
      const char c = s_[i + 1];
      if (c == '!') {
        i = skip_markup_declaration(i);
      } else if (c == '?') {
        i = after(s_.find('>', i + 2));
      } else if (c == '/') {
        if (i + 2 < s_.size() && is_alpha(s_[i + 2])) {
          Tag t = read_tag(s_, i + 2);
          if (t.end == std::string_view::npos) break;
          decide_quirks();
          if (drop_formatting_ && kinds_.has(t.tag, K_FORMATTING)) {
            remove_tag(i, t.end);
          } else {
            cut_attrs(t);
            end_tag(t);
          }
          i = t.end;
        } else {
          i = after(s_.find('>', i + 2));
        }
      } else if (is_alpha(c)) {
        Tag t = read_tag(s_, i + 1);
        if (t.end == std::string_view::npos) break;
        decide_quirks();
        i = start_tag(i, t);
      } else {
        text(s_.substr(i, 1));
        ++i;
      }
    }
    if (!changed_) return std::nullopt;
    out_.append(s_.substr(copied_));
    return std::move(out_);
  }

 private:
  // Whether a table start tag leaves an open p element open, as it does in quirks mode.
  // A doctype with a public or system identifier is taken for no-quirks mode.
  enum class Quirks : unsigned char { undecided, quirks, no_quirks };

  static std::size_t after(std::size_t gt) { return gt == std::string_view::npos ? gt : gt + 1; }

  // Text between tags. Before most of it the parser reopens closed active formatting
  // elements: not in foreign content, a select, or as white space in a table.
  void text(std::string_view t) {
    if (t.empty()) return;
    const bool blank = t.find_first_not_of(" \t\n\r\f") == std::string_view::npos;
    if (quirks_ == Quirks::undecided && !blank) quirks_ = Quirks::quirks;  // text before any doctype
    if (!stack_.empty()) {
      const Open& top = stack_.back();
      if (top.ns != Ns::html && !top.text_point && !top.html_point) return;
      if (blank && top.ns == Ns::html && top.name == "table") return;
    }
    if (open_select()) return;
    reconstruct();
  }

  void decide_quirks() {
    if (quirks_ == Quirks::undecided) quirks_ = Quirks::quirks;  // no doctype before the first tag
  }

  void doctype(std::size_t i, std::size_t end) {
    if (quirks_ != Quirks::undecided) return;
    std::size_t k = i + 9;
    while (k < end && is_space(s_[k])) ++k;
    const std::size_t name = k;
    while (k < end && !is_space(s_[k]) && s_[k] != '>') ++k;
    quirks_ = iequals(s_.substr(name, k - name), "html") ? Quirks::no_quirks : Quirks::quirks;
  }

  std::size_t skip_markup_declaration(std::size_t i) {
    if (s_.substr(i, 4) == "<!--") {
      if (s_.substr(i + 4, 1) == ">") return i + 5;
      if (s_.substr(i + 4, 2) == "->") return i + 6;
      for (std::size_t k = i + 4;; ++k) {
        k = s_.find("--", k);
        if (k == std::string_view::npos) return k;
        if (s_.substr(k + 2, 1) == ">") return k + 3;
        if (s_.substr(k + 2, 2) == "!>") return k + 4;
      }
    }
    // A CDATA section only where the current node is not an HTML element (integration
    // points included); elsewhere it is a bogus comment up to ">".
    if (!stack_.empty() && stack_.back().ns != Ns::html && s_.substr(i, 9) == "<![CDATA[") {
      const std::size_t close = s_.find("]]>", i + 9);
      return close == std::string_view::npos ? close : close + 3;
    }
    const std::size_t end = after(s_.find('>', i + 2));
    if (iequals(s_.substr(i, 9), "<!doctype"))
      doctype(i, end == std::string_view::npos ? s_.size() : end - 1);
    return end;
  }

  void remove(std::size_t from, std::size_t to) {
    out_.append(s_.substr(copied_, from - copied_));
    copied_ = to;
    changed_ = true;
  }

  // Removes the markup from `from`, where a tag starts, to `to`. A "<" just before it was
  // text (a tag cannot start there), and would start a new tag, end tag or comment with
  // what follows the removed part ("<<i>b>" giving "<b>"), so it stays text, as "&lt;".
  // Each such join is seen as it is made, also when removals follow one another.
  void remove_tag(std::size_t from, std::size_t to) {
    remove(from, to);
    if (out_.empty() || out_.back() != '<' || to >= s_.size()) return;
    const char next = s_[to];
    if (is_alpha(next) || next == '/' || next == '!' || next == '?') {
      out_.pop_back();
      out_ += "&lt;";
    }
  }

  void cut_attrs(const Tag& t) {
    if (t.attrs.size() <= max_attrs_) return;
    remove(t.attrs[max_attrs_].start, t.attrs.back().end);
  }

  // The first value of attribute `name` among those the parser is given (a later
  // duplicate is dropped by the tokenizer), or nullopt.
  std::optional<std::string_view> attr(const Tag& t, std::string_view name) const {
    const std::size_t n = std::min(t.attrs.size(), max_attrs_);
    for (std::size_t k = 0; k < n; ++k) {
      const Attr& a = t.attrs[k];
      if (iequals(s_.substr(a.start, a.name_end - a.start), name))
        return s_.substr(a.value_start, a.value_end - a.value_start);
    }
    return std::nullopt;
  }

  bool breaks_out(const Tag& t) const {
    if (kinds_.has(t.tag, K_BREAKOUT)) return true;
    return t.name == "font" && (attr(t, "color") || attr(t, "face") || attr(t, "size"));
  }

  Open make_open(const Tag& t, Ns ns) const {
    Open o{t.name, ns, t.tag};
    if (ns == Ns::html) {
      o.special = kinds_.has(t.tag, K_SPECIAL);
      o.scope_edge = kinds_.has(t.tag, K_SCOPE_EDGE);
      o.marker = kinds_.has(t.tag, K_MARKERS);
    } else if (ns == Ns::math) {
      o.text_point = kinds_.has(t.tag, K_MATH_TEXT_POINT);
      o.special = o.scope_edge = o.text_point || t.name == "annotation-xml";
      if (t.name == "annotation-xml") {
        if (auto enc = attr(t, "encoding")) {
          const std::string value = enc->find('&') == std::string_view::npos || !is_valid_utf8(*enc)
                                        ? std::string(*enc)
                                        : decode_char_refs(*enc);
          o.html_point = iequals(value, "text/html") || iequals(value, "application/xhtml+xml");
        }
      }
    } else {
      o.special = o.scope_edge = o.html_point = kinds_.has(t.tag, K_SVG_HTML_POINT);
    }
    return o;
  }

  // Whether the parser reads a start tag by its rules for HTML content.
  bool html_rules(const Tag& t) const {
    if (stack_.empty()) return true;
    const Open& top = stack_.back();
    if (top.ns == Ns::html || top.html_point) return true;
    if (top.text_point) return t.name != "mglyph" && t.name != "malignmark";
    return top.ns == Ns::math && top.name == "annotation-xml" && t.name == "svg";
  }

  // Keeps the counts of stack_ that spare the walks of it.
  void count(const Open& o, int by) {
    if (o.ns != Ns::html) return;
    if (o.id != 0) {
      if (Active* a = entry(o.id)) a->open = by > 0;
    }
    if (o.marker && by < 0) clear_to_marker();
    if (o.name == "p") open_p_ += by;
    if (o.name == "select") open_select_ += by;
    if (o.name == "td" || o.name == "th") open_cells_ += by;
    if (o.name == "table" || o.name == "template") open_tables_ += by;
  }

  void push(Open o) {
    count(o, 1);
    stack_.push_back(std::move(o));
  }

  void pop_to(std::size_t k) {
    for (std::size_t m = k; m < stack_.size(); ++m) count(stack_[m], -1);
    stack_.resize(k);
  }

  void erase(std::size_t k) {
    count(stack_[k], -1);
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k));
  }

  Active* entry(std::uint64_t id) {
    for (std::size_t k = active_.size(); k-- > 0;)
      if (active_[k].id == id) return &active_[k];
    return nullptr;
  }

  void clear_to_marker() {
    while (!active_.empty()) {
      const bool marker = active_.back().id == 0;
      active_.pop_back();
      if (marker) {
        --markers_;
        return;
      }
    }
  }

  void forget(std::uint64_t id) {
    for (std::size_t k = active_.size(); k-- > 0;) {
      if (active_[k].id == id) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
        return;
      }
    }
  }

  // The first entry after the last marker.
  std::size_t after_marker() const {
    std::size_t k = active_.size();
    while (k > 0 && active_[k - 1].id != 0) --k;
    return k;
  }

  // A new entry for the formatting element `o`, keeping at most three of one kind after
  // the last marker. The list keeps at most twice as many entries as the estimate may be
  // deep (with markers, which open elements make, at most three times), the oldest going
  // first: reopening more than that fills the estimate anyway, and each walk of the list
  // stays short.
  void add_active(Open& o, const Tag& t) {
    o.id = next_id_++;
    const std::string_view attrs =
        t.attrs.empty() ? std::string_view()
                        : s_.substr(t.attrs.front().start, t.attrs.back().end - t.attrs.front().start);
    const std::size_t first = after_marker();
    std::size_t same = 0, earliest = active_.size();
    for (std::size_t k = active_.size(); k-- > first;) {
      if (active_[k].name == o.name && active_[k].attrs == attrs) {
        ++same;
        earliest = k;
      }
    }
    if (same >= 3) active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(earliest));
    if (active_.size() - markers_ >= 2 * max_depth_) {
      auto oldest = std::find_if(active_.begin(), active_.end(), [](const Active& a) { return a.id != 0; });
      active_.erase(oldest);
    }
    active_.push_back(Active{o.id, o.name, o.tag, attrs, false});
  }

  // Reopens the active formatting elements after the last marker that were closed, as
  // the parser does before most content; the estimate stops at its depth.
  void reconstruct() {
    if (active_.empty() || active_.back().id == 0 || active_.back().open) return;
    std::size_t k = active_.size() - 1;
    while (k > 0 && active_[k - 1].id != 0 && !active_[k - 1].open) --k;
    for (; k < active_.size() && stack_.size() < max_depth_; ++k) {
      Open o{active_[k].name, Ns::html, active_[k].tag};
      o.id = active_[k].id;
      push(std::move(o));
    }
  }

  // The scopes of "has an element in scope": the scope edges, with button or with ol and
  // ul added, or (table scope) only html, table and template.
  enum class Scope : unsigned char { plain, button, list_item, table };

  // The topmost HTML element named `name` in `scope`, or nullopt.
  std::optional<std::size_t> in_scope(std::string_view name, Scope scope = Scope::plain) const {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& o = stack_[k];
      const bool html = o.ns == Ns::html;
      if (html && o.name == name) return k;
      bool edge;
      switch (scope) {
        case Scope::table:
          edge = html && (o.name == "table" || o.name == "template");
          break;
        case Scope::button:
          edge = o.scope_edge || (html && o.name == "button");
          break;
        case Scope::list_item:
          edge = o.scope_edge || (html && (o.name == "ol" || o.name == "ul"));
          break;
        default:
          edge = o.scope_edge;
      }
      if (edge) return std::nullopt;
    }
    return std::nullopt;
  }

  void close_p() {
    if (open_p_ == 0) return;
    if (auto k = in_scope("p", Scope::button)) pop_to(*k);
  }

  // The open cell, when the parser is in a cell: the topmost td or th in table scope.
  std::optional<std::size_t> open_cell() const {
    if (open_cells_ == 0) return std::nullopt;
    auto td = in_scope("td", Scope::table), th = in_scope("th", Scope::table);
    if (td && th) return std::max(*td, *th);
    return td ? td : th;
  }

  bool top_is(std::string_view name) const {
    return !stack_.empty() && stack_.back().ns == Ns::html && stack_.back().name == name;
  }

  // The topmost HTML table in table scope (no template above it), or nullopt.
  std::optional<std::size_t> table_in_table_scope() const {
    if (open_tables_ == 0) return std::nullopt;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& o = stack_[k];
      if (o.ns != Ns::html) continue;
      if (o.name == "table") return k;
      if (o.name == "template") return std::nullopt;
    }
    return std::nullopt;
  }

  // The topmost open select element, unless a template element opened above it.
  std::optional<std::size_t> open_select() const {
    if (open_select_ == 0) return std::nullopt;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& o = stack_[k];
      if (o.ns != Ns::html) continue;
      if (o.name == "template") return std::nullopt;
      if (o.name == "select") return k;
    }
    return std::nullopt;
  }

  // Whether the select at `k` is in a table (or a cell of a template), where the
  // table's tags end it.
  bool table_below(std::size_t k) const {
    while (k-- > 0) {
      const Open& o = stack_[k];
      if (o.ns != Ns::html) continue;
      if (o.name == "table" || o.name == "td" || o.name == "th") return true;
      if (o.name == "template") return false;
    }
    return false;
  }

  // Returns where scanning goes on.
  std::size_t start_tag(std::size_t lt, const Tag& t) {
    if (drop_formatting_ && kinds_.has(t.tag, K_FORMATTING)) {
      remove_tag(lt, t.end);
      return t.end;
    }
    if (!html_rules(t)) {
      if (!breaks_out(t)) return open(lt, t, make_open(t, stack_.back().ns), !t.self_closing);
      while (!stack_.empty() && stack_.back().ns != Ns::html && !stack_.back().text_point &&
             !stack_.back().html_point)
        pop_to(stack_.size() - 1);
    }
    return html_start_tag(lt, t);
  }

  std::size_t html_start_tag(std::size_t lt, const Tag& t) {
    const std::string& n = t.name;
    if (auto sel = open_select()) {
      // In a select the parser ignores most start tags; these end it.
      if (n == "select") {
        pop_to(*sel);
        cut_attrs(t);
        return t.end;
      }
      if (n == "input" || n == "keygen" || n == "textarea" ||
          (kinds_.has(t.tag, K_ENDS_SELECT_IN_TABLE) && table_below(*sel))) {
        pop_to(*sel);
      } else if (!kinds_.has(t.tag, K_IN_SELECT)) {
        cut_attrs(t);
        return t.end;
      }
    }
    if (!kinds_.has(t.tag, K_NO_RECONSTRUCT)) reconstruct();
    if (n == "svg" || n == "math")
      return open(lt, t, make_open(t, n == "svg" ? Ns::svg : Ns::math), !t.self_closing);
    if (n == "noscript") return noscript(lt, t);
    if (n == "a") {
      // An a element still active is closed first.
      for (std::size_t k = active_.size(); k-- > after_marker();) {
        if (active_[k].name != "a") continue;
        const std::uint64_t id = active_[k].id;
        adoption("a", GUMBO_TAG_A);
        for (std::size_t m = stack_.size(); m-- > 0;)
          if (stack_[m].id == id) erase(m);
        forget(id);
        break;
      }
    }
    const bool opens = !kinds_.has(t.tag, K_VOID) &&
                       (!kinds_.has(t.tag, K_OPTIONAL_END) || kinds_.has(t.tag, K_TRACKED_OPTIONAL_END));
    if (opens && stack_.size() >= max_depth_) {
      remove_tag(lt, t.end);
      return t.end;
    }
    if (kinds_.has(t.tag, K_CLOSES_P) || (n == "table" && quirks_ != Quirks::quirks)) close_p();
    if (n == "li" || n == "dd" || n == "dt") close_list_item(n);
    if (n == "option" || n == "optgroup" || n == "hr") {
      if (top_is("option")) pop_to(stack_.size() - 1);
      if (n != "option" && open_select() && top_is("optgroup")) pop_to(stack_.size() - 1);
    }
    if ((n == "rb" || n == "rtc" || n == "rp" || n == "rt") && in_scope("ruby")) {
      while (!stack_.empty() && stack_.back().ns == Ns::html &&
             kinds_.has(stack_.back().tag, K_IMPLIED_END) &&
             !((n == "rp" || n == "rt") && stack_.back().name == "rtc"))
        pop_to(stack_.size() - 1);
    }
    if (kinds_.has(t.tag, K_CLOSES_CELL_START)) {
      // In a table the parser clears the stack back to the table (tbody and tr are not
      // in the estimate); outside one, and outside a template, it ignores a cell.
      if (auto table = table_in_table_scope()) {
        pop_to(*table + 1);
      } else if ((n == "td" || n == "th") && open_tables_ == 0) {
        cut_attrs(t);
        return t.end;
      }
    }
    if (!opens) {
      cut_attrs(t);
      return t.end;
    }
    const std::size_t end = open(lt, t, make_open(t, Ns::html), true);
    if (kinds_.has(t.tag, K_RAW_TEXT)) {
      if (n == "plaintext") return std::string_view::npos;
      pop_to(stack_.size() - 1);
      return raw_text_end(s_, t.end, n);
    }
    return end;
  }

  // A start tag that opens an element (`opens`) beyond the depth is removed.
  std::size_t open(std::size_t lt, const Tag& t, Open o, bool opens) {
    if (opens && stack_.size() >= max_depth_) {
      remove_tag(lt, t.end);
      return t.end;
    }
    cut_attrs(t);
    if (opens) {
      if (o.marker) {
        active_.push_back(Active{});
        ++markers_;
      }
      if (o.ns == Ns::html && kinds_.has(o.tag, K_FORMATTING)) add_active(o, t);
      push(std::move(o));
    }
    return t.end;
  }

  // An li closes the li open in it (a dd or dt the dd or dt), unless a special element
  // other than address, div or p lies between.
  void close_list_item(const std::string& n) {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& o = stack_[k];
      const bool html = o.ns == Ns::html;
      if (html && (n == "li" ? o.name == "li" : o.name == "dd" || o.name == "dt")) {
        pop_to(k);
        return;
      }
      if (o.special && !(html && (o.name == "address" || o.name == "div" || o.name == "p"))) return;
    }
  }

  // A browser runs scripts, so its tokenizer reads a noscript element's content as raw
  // text: it makes no elements, and in the head it does not end the head. The content is
  // removed, which every reader of the tree treats alike (they pass noscript over).
  std::size_t noscript(std::size_t lt, const Tag& t) {
    const std::size_t close = raw_text_end(s_, t.end, t.name);
    const std::size_t to = close == std::string_view::npos ? s_.size() : close;
    if (stack_.size() >= max_depth_) {
      remove_tag(lt, to);
    } else {
      cut_attrs(t);
      if (to > t.end) remove(t.end, to);
    }
    return close;
  }

  void end_tag(const Tag& t) {
    const std::string& name = t.name;
    // In foreign content an end tag closes the nearest foreign element of its name above
    // the first HTML element; failing that, the rules for HTML content take it.
    for (std::size_t k = stack_.size(); k-- > 0 && stack_[k].ns != Ns::html;) {
      if (stack_[k].name == name) {
        pop_to(k);
        return;
      }
    }
    html_end_tag(name, t.tag);
  }

  void html_end_tag(const std::string& name, GumboTag tag) {
    if (auto sel = open_select()) {
      // In a select the parser ignores the end tags of other elements.
      if (kinds_.has(tag, K_ENDS_SELECT_IN_TABLE) && table_below(*sel))
        pop_to(*sel);
      else if (name == "option" || name == "optgroup") {
        if (name == "optgroup" && top_is("option") && stack_.size() >= 2 &&
            stack_[stack_.size() - 2].ns == Ns::html && stack_[stack_.size() - 2].name == "optgroup")
          pop_to(stack_.size() - 1);
        if (top_is(name)) pop_to(stack_.size() - 1);
        return;
      } else if (name != "select" && name != "template")
        return;
    }
    std::optional<std::size_t> k;
    if (name == "p")
      k = in_scope("p", Scope::button);
    else if (name == "li")
      k = in_scope("li", Scope::list_item);
    else if (name == "dd" || name == "dt")
      k = in_scope(name);
    else if (name == "td" || name == "th" || name == "table")
      k = in_scope(name, Scope::table);
    else if (kinds_.has(tag, K_CLOSES_CELL_END))
      k = open_cell();
    else if (name == "template")  // whatever is open in it, without a scope
      for (std::size_t m = stack_.size(); !k && m-- > 0;)
        if (stack_[m].ns == Ns::html && stack_[m].name == "template") k = m;
    if (k) {
      pop_to(*k);
      return;
    }
    if (kinds_.has(tag, K_VOID) || (kinds_.has(tag, K_OPTIONAL_END) && !kinds_.has(tag, K_ANY_OTHER_END)))
      return;
    if (kinds_.has(tag, K_FORMATTING)) {
      adoption(name, tag);
      return;
    }
    any_other_end_tag(name, tag);
  }

  void any_other_end_tag(const std::string& name, GumboTag tag) {
    const bool special = kinds_.has(tag, K_SPECIAL);
    const bool unknown = tag == GUMBO_TAG_UNKNOWN;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& o = stack_[k];
      if (o.ns == Ns::html && (o.name == name || (unknown && o.tag == GUMBO_TAG_UNKNOWN))) {
        pop_to(k);
        return;
      }
      if (special ? o.scope_edge : o.special) return;
    }
  }

  // The end tag of a formatting element: the last active one of its name after the last
  // marker, when it is open and in scope, goes through the adoption agency.
  void adoption(const std::string& name, GumboTag tag) {
    std::size_t e = active_.size();
    for (std::size_t k = active_.size(); k-- > after_marker();) {
      if (active_[k].name == name) {
        e = k;
        break;
      }
    }
    if (e == active_.size()) {
      any_other_end_tag(name, tag);
      return;
    }
    if (!active_[e].open) {
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(e));
      return;
    }
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].id == active_[e].id) {
        adopt(k);
        return;
      }
      if (stack_[k].scope_edge) return;
    }
  }

  // The adoption agency, for the end tag of the formatting element open at `k`. Each of
  // at most eight rounds moves it just below the first special element above it (the
  // furthest block); of the elements between them only formatting elements among the
  // three nearest the block stay open. With no special element above it, it closes
  // with all that is open in it.
  void adopt(std::size_t k) {
    for (int round = 0; round < 8; ++round) {
      std::size_t block = k + 1;
      while (block < stack_.size() && !stack_[block].special) ++block;
      if (block == stack_.size()) {
        const std::uint64_t id = stack_[k].id;
        pop_to(k);
        forget(id);
        return;
      }
      std::size_t visited = 0;
      for (std::size_t m = block; m-- > k + 1;) {
        const bool kept =
            ++visited <= 3 && stack_[m].ns == Ns::html && kinds_.has(stack_[m].tag, K_FORMATTING);
        if (!kept) {
          const std::uint64_t id = stack_[m].id;
          erase(m);
          if (id != 0) forget(id);
          --block;
        }
      }
      Open moved = stack_[k];
      erase(k);
      count(moved, 1);
      stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(block), std::move(moved));
      k = block;
    }
  }

  std::string_view s_;
  std::size_t max_depth_;
  std::size_t max_attrs_;
  bool drop_formatting_;
  Kinds kinds_;
  std::vector<Open> stack_;
  std::size_t open_p_ = 0;       // its HTML p elements
  std::size_t open_select_ = 0;  // its HTML select elements
  std::size_t open_cells_ = 0;   // its HTML td and th elements
  std::size_t open_tables_ = 0;  // its HTML table and template elements
  std::vector<Active> active_;   // the list of active formatting elements
  std::size_t markers_ = 0;      // the markers on active_
  std::uint64_t next_id_ = 1;
  Quirks quirks_ = Quirks::undecided;
  std::string out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

}  // namespace

std::optional<std::string> bound_html(std::string_view html, std::size_t max_depth, std::size_t max_attrs,
                                      bool drop_formatting) {
  return Bounder(html, max_depth, max_attrs, drop_formatting).run();
}

}  // namespace bc
