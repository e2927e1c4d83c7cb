// The bound on hostile pages declared in html_reader.hpp. A light scan of the tokens
// (tags, comments, raw text) keeps an estimate of the parser's stack of open elements:
// end tags pop it the way the tree builder would in the common cases, formatting
// elements closed across a block leave the block open (as the adoption agency does), and
// foreign content (svg, math) honours self-closing tags until an HTML tag breaks out.
// The same scan empties noscript elements, which Gumbo (it has no scripting flag) would
// otherwise read as markup.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <cstring>

#include "extract/html_reader.hpp"
#include "platform/ascii.hpp"

namespace bc {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <std::size_t N>
bool one_of(std::string_view name, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), name) != std::end(set);
}

constexpr std::string_view VOID[] = {"area",  "base",   "br",       "col",     "embed",  "hr",    "img",
                                     "image", "input",  "link",     "meta",    "source", "track", "wbr",
                                     "param", "keygen", "basefont", "bgsound", "frame"};

// Elements whose end tag may be left out: the parser closes them itself, so they never
// pile up without an element of the estimate between them.
constexpr std::string_view OPTIONAL_END[] = {
    "p",  "li", "dd",    "dt",    "option", "optgroup", "rb",       "rt",   "rtc",  "rp",  "tr",
    "td", "th", "tbody", "thead", "tfoot",  "caption",  "colgroup", "html", "head", "body"};

constexpr std::string_view RAW_TEXT[] = {"script",   "style",    "xmp",   "iframe",   "noembed",
                                         "noframes", "textarea", "title", "plaintext"};

constexpr std::string_view FORMATTING[] = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                           "nobr", "s", "small", "strike", "strong", "tt",   "u"};

constexpr std::string_view SCOPE_EDGE[] = {"table", "template", "applet", "object", "marquee"};

constexpr std::string_view SPECIAL[] = {"address",
                                        "applet",
                                        "article",
                                        "aside",
                                        "blockquote",
                                        "button",
                                        "center",
                                        "details",
                                        "dir",
                                        "div",
                                        "dl",
                                        "fieldset",
                                        "figcaption",
                                        "figure",
                                        "footer",
                                        "form",
                                        "frameset",
                                        "h1",
                                        "h2",
                                        "h3",
                                        "h4",
                                        "h5",
                                        "h6",
                                        "header",
                                        "hgroup",
                                        "iframe",
                                        "listing",
                                        "main",
                                        "marquee",
                                        "menu",
                                        "nav",
                                        "noembed",
                                        "noframes",
                                        "noscript",
                                        "object",
                                        "ol",
                                        "plaintext",
                                        "pre",
                                        "script",
                                        "section",
                                        "select",
                                        "style",
                                        "summary",
                                        "table",
                                        "template",
                                        "textarea",
                                        "title",
                                        "ul",
                                        "xmp",
                                        "svg",
                                        "math",
                                        "foreignobject",
                                        "desc",
                                        "mi",
                                        "mo",
                                        "mn",
                                        "ms",
                                        "mtext",
                                        "annotation-xml",
                                        "search",
                                        "dialog"};

// HTML start tags that end foreign content.
constexpr std::string_view BREAKOUT[] = {
    "b",   "big",  "blockquote", "body",  "br",      "center", "code",   "dd",   "div", "dl",
    "dt",  "em",   "embed",      "h1",    "h2",      "h3",     "h4",     "h5",   "h6",  "head",
    "hr",  "i",    "img",        "li",    "listing", "menu",   "meta",   "nobr", "ol",  "p",
    "pre", "ruby", "s",          "small", "span",    "strong", "strike", "sub",  "sup", "table",
    "tt",  "u",    "ul",         "var",   "font",    "image"};

struct Open {
  std::string name;
  bool foreign;
  bool special;     // in the parser's "special" category
  bool scope_edge;  // ends the search of an end tag for a special element
};

struct Tag {
  std::string name;                          // lower-case
  std::size_t end = std::string_view::npos;  // one past '>'; npos when the input ends inside the tag
  bool self_closing = false;
  std::vector<std::pair<std::size_t, std::size_t>> attrs;  // byte spans
};

// Reads the tag whose name starts at `i` (just after "<" or "</"), as the tokenizer does.
Tag read_tag(std::string_view s, std::size_t i) {
  Tag t;
  while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>') t.name.push_back(ascii_lower(s[i++]));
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
    const std::size_t start = i++;
    while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    std::size_t j = i;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j < s.size() && s[j] == '=') {
      ++j;
      while (j < s.size() && is_space(s[j])) ++j;
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
        const std::size_t close = s.find(s[j], j + 1);
        if (close == std::string_view::npos) return t;
        i = close + 1;
      } else {
        while (j < s.size() && !is_space(s[j]) && s[j] != '>') ++j;
        i = j;
      }
    }
    t.attrs.emplace_back(start, i);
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
      i = s_.find('<', i);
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
          if (drop_formatting_ && one_of(t.name, FORMATTING)) {
            remove_tag(i, t.end);
          } else {
            cut_attrs(t);
            end_tag(t.name);
          }
          i = t.end;
        } else {
          i = after(s_.find('>', i + 2));
        }
      } else if (is_alpha(c)) {
        Tag t = read_tag(s_, i + 1);
        if (t.end == std::string_view::npos) break;
        i = start_tag(i, t);
      } else {
        ++i;
      }
    }
    if (!changed_) return std::nullopt;
    out_.append(s_.substr(copied_));
    return std::move(out_);
  }

 private:
  static std::size_t after(std::size_t gt) { return gt == std::string_view::npos ? gt : gt + 1; }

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
    if (in_foreign() && s_.substr(i, 9) == "<![CDATA[") {
      const std::size_t close = s_.find("]]>", i + 9);
      return close == std::string_view::npos ? close : close + 3;
    }
    return after(s_.find('>', i + 2));
  }

  bool in_foreign() const {
    if (stack_.empty() || !stack_.back().foreign) return false;
    const std::string& n = stack_.back().name;
    return n != "foreignobject" && n != "desc" && n != "title";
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
    remove(t.attrs[max_attrs_].first, t.attrs.back().second);
  }

  // Returns where scanning goes on.
  std::size_t start_tag(std::size_t lt, const Tag& t) {
    if (drop_formatting_ && one_of(t.name, FORMATTING)) {
      remove_tag(lt, t.end);
      return t.end;
    }
    bool foreign = false;
    if (in_foreign()) {
      const bool breaks_out = one_of(t.name, BREAKOUT);
      if (breaks_out) {
        while (!stack_.empty() && stack_.back().foreign) stack_.pop_back();
      } else {
        foreign = true;
      }
    }
    if (!foreign && (t.name == "svg" || t.name == "math")) foreign = true;
    if (!foreign && t.name == "noscript" && !select_open()) return noscript(lt, t);
    bool opens;
    if (foreign)
      opens = !t.self_closing;
    else
      opens = !one_of(t.name, VOID) && !one_of(t.name, OPTIONAL_END);
    if (opens && stack_.size() >= max_depth_) {
      remove_tag(lt, t.end);
      return t.end;
    }
    cut_attrs(t);
    if (!opens) return t.end;
    stack_.push_back(Open{t.name, foreign, one_of(t.name, SPECIAL), one_of(t.name, SCOPE_EDGE)});
    if (!foreign && one_of(t.name, RAW_TEXT)) {
      if (t.name == "plaintext") return std::string_view::npos;
      stack_.pop_back();
      return raw_text_end(s_, t.end, t.name);
    }
    return t.end;
  }

  bool select_open() const {
    return std::any_of(stack_.begin(), stack_.end(),
                       [](const Open& o) { return !o.foreign && o.name == "select"; });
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

  void end_tag(const std::string& name) {
    if (one_of(name, VOID) || one_of(name, OPTIONAL_END)) return;
    const bool formatting = one_of(name, FORMATTING);
    const bool special = one_of(name, SPECIAL);
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& o = stack_[k];
      if (o.name == name) {
        if (formatting && k + 1 < stack_.size()) {
          // Closed across a block: the block stays open, the formatting element goes.
          const bool block_above = std::any_of(stack_.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                               stack_.end(), [](const Open& e) { return e.special; });
          if (block_above) {
            stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k));
            return;
          }
        }
        stack_.resize(k);
        return;
      }
      if (special ? o.scope_edge : o.special) return;
    }
  }

  std::string_view s_;
  std::size_t max_depth_;
  std::size_t max_attrs_;
  bool drop_formatting_;
  std::vector<Open> stack_;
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
