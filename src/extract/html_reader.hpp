#pragma once
// Reads an HTML page into its title, metadata, headings, link count, readable main text
// and images. Pure: no state, no files; any thread. Text inputs need not be valid UTF-8
// (invalid bytes are read as U+FFFD).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/selector.hpp"

namespace bc {

struct PageImage {
  std::string src;  // absolute when it could be resolved, else as the page wrote it (trimmed)
  std::string alt;  // normalised alternative text; "og:image" for the preview image
};

struct PageInfo {
  std::string title;
  std::string description;
  std::string author;
  std::string published;              // as the page gives it, not parsed
  std::string lang;                   // the html element's lang attribute as written
  std::string text;                   // the main text, lines separated by "\n"
  std::vector<std::string> headings;  // h1-h3 texts, at most 60
  std::vector<PageImage> images;      // preview image first, at most 41
  std::uint64_t links = 0;            // a elements with an href in the whole page
};

// Reads `html`; image addresses are resolved against `base` when it is an absolute URL.
// Blank input gives an all-empty PageInfo.
PageInfo read_html(std::string_view html, std::string_view base);

// Bounds on what the parser is given (see bound_html).
struct HtmlLimits {
  std::size_t max_depth = 512;
  std::size_t max_attrs = 256;
  std::size_t max_tree_bytes = 0;  // 0: 64 MiB and 64 bytes per byte of the page
};

// A parsed HTML document. Owns every node of its tree; the nodes live as long as it does.
// Parsing is bounded against hostile pages (see bound_html): beyond `max_depth` levels of
// open elements further start tags are left out, and a tag keeps at most `max_attrs`
// attributes. A page whose tree would take more than `max_tree_bytes` (misnested
// formatting elements make the parser copy them into every later block) is read again
// without its formatting elements (a, b, i, font, ...), and, should that still be too
// much, as an empty page. The content of a noscript element is left out, as a browser
// that runs scripts reads it as text. One leading byte-order mark is dropped; control
// characters and noncharacters reach the texts and attribute values as they are, as in
// a browser. Freeing a document of any depth uses no recursion.
class HtmlDocument {
 public:
  explicit HtmlDocument(std::string_view html, HtmlLimits limits = {});
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  const HtmlNode* document() const noexcept;  // the document node (not an element)
  const HtmlNode* root() const noexcept;      // the html element

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The content attribute, trimmed, of the first element matching `selector`; "" when no
// element matches or the first match has none. `selector` must be a valid constant.
std::string select_attr(const HtmlDocument& doc, std::string_view selector);

// The words of all text below `element` (script, style and the like left out), one line
// with single spaces.
std::string element_text(const HtmlNode* element);

// The number of characters (code points) of element_text(element), without building it.
std::size_t element_text_chars(const HtmlNode* element);

// Appends the text of every text node below `node`, each followed by one space; svg,
// style, script, iframe, noscript and template elements are passed over whole.
void collect_text(const HtmlNode* node, std::string& out);

// Appends the text of one block without the blocks nested in it: text as it stands, "\n"
// for br, form controls and scripts left out, nested blocks (p, li, h1-h6, td, th, pre,
// blockquote, dd, dt, figcaption, ul, ol, table) not entered.
void inline_text(const HtmlNode* element, std::string& out);

// normalize_text(s), without its pattern passes when they would leave `s` as it is (the
// common case for text built of normalised lines), trimming only. `s` must be valid UTF-8.
std::string normalize_text_quick(std::string_view s);

// Hostile pages make the parser's work grow with the depth of open elements and with the
// attributes of one tag (a page of 100,000 nested divs takes minutes). Returns `html` with
// the start tags that would open an element deeper than `max_depth` levels removed and the
// attributes of a tag beyond the first `max_attrs` removed, and the content of every
// noscript element the parser reads as HTML removed (it would read its content as
// markup, a browser that runs scripts as raw text; in svg, math and select it is no
// such element), or nullopt when nothing had to be removed. The depth is an estimate of
// the parser's stack of open elements, foreign content (svg, math) read as the parser
// reads it, that counts neither void elements nor those whose end tag may be left out
// (option, tr, tbody, ...) but for p, li, dd, dt, td and th. With
// `drop_formatting` every start and end tag of a formatting element (a, b, big, code, em,
// font, i, nobr, s, small, strike, strong, tt, u) is removed as well.
std::optional<std::string> bound_html(std::string_view html, std::size_t max_depth = 512,
                                      std::size_t max_attrs = 256, bool drop_formatting = false);

}  // namespace bc
