#include "extract/html_reader.hpp"

#include <gumbo.h>

#include <malloc.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "extract/text.hpp"
#include "platform/ascii.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

namespace bc {

namespace {

// Every block Gumbo allocates is linked into one list, so that the whole tree can be
// freed in a loop (Gumbo's own destroy recurses once per level of the tree and overflows
// the stack on deep pages), and counted against a budget: a page that makes the parser
// allocate beyond it is abandoned by a jump out of the allocator.
struct BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
};
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0);

struct BlockList {
  BlockHeader head{&head, &head};
  std::size_t live = 0;
  std::size_t budget = SIZE_MAX;
  std::jmp_buf escape;

  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList() { clear(); }

  void clear() {
    BlockHeader* b = head.next;
    while (b != &head) {
      BlockHeader* next = b->next;
      std::free(b);
      b = next;
    }
    head.next = head.prev = &head;
    live = 0;
  }
};

void* list_alloc(void* userdata, std::size_t size) {
  auto* list = static_cast<BlockList*>(userdata);
  auto* b = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (b == nullptr) std::abort();  // Gumbo does not check for failed allocations
  b->prev = &list->head;
  b->next = list->head.next;
  list->head.next->prev = b;
  list->head.next = b;
  list->live += malloc_usable_size(b);
  if (list->live > list->budget) std::longjmp(list->escape, 1);
  return b + 1;
}

void list_free(void* userdata, void* ptr) {
  if (ptr == nullptr) return;
  auto* list = static_cast<BlockList*>(userdata);
  auto* b = static_cast<BlockHeader*>(ptr) - 1;
  list->live -= malloc_usable_size(b);
  b->prev->next = b->next;
  b->next->prev = b->prev;
  std::free(b);
}

// nullptr when the parse went beyond the list's budget. Gumbo is C, so the jump out of
// it skips no destructor, and every block it held is in the list.
GumboOutput* parse_within_budget(BlockList* list, const GumboOptions* options, const std::string* source) {
  if (setjmp(list->escape) != 0) return nullptr;
  return gumbo_parse_with_options(options, source->data(), source->size());
}

// Gumbo reads control characters (but white space and NUL) and noncharacters as U+FFFD,
// where the HTML standard's tokenizer keeps them as the characters they are (a parse
// error only). They are handed to Gumbo as stand-ins, code points of a private-use block
// that the page does not use, and put back into every text and attribute value after
// the parse. The stand-ins are no white space to Gumbo, just as U+FFFD is not.
bool gumbo_replaces(char32_t c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// The place of a character gumbo_replaces in its block of stand-ins: 126 places.
unsigned stand_in_index(char32_t c) {
  if (c <= 0x08) return c - 0x01;
  if (c == 0x0B) return 8;
  if (c <= 0x1F) return 9 + (c - 0x0E);
  if (c <= 0x9F) return 27 + (c - 0x7F);
  if (c <= 0xFDEF) return 60 + (c - 0xFDD0);
  return 92 + 2 * (c >> 16) + (c & 1);
}

char32_t stand_in_char(unsigned index) {
  if (index < 8) return 0x01 + index;
  if (index == 8) return 0x0B;
  if (index < 27) return 0x0E + (index - 9);
  if (index < 60) return 0x7F + (index - 27);
  if (index < 92) return 0xFDD0 + (index - 60);
  const unsigned k = index - 92;
  return (char32_t{k / 2} << 16) | 0xFFFE | (k & 1);
}

// Blocks of 128 code points in planes 15 and 16 (all private use); the last two places
// of a plane's last block are noncharacters, beyond the 126 that are used.
constexpr char32_t STAND_IN_PLANES = 0xF0000;
constexpr std::size_t STAND_IN_BLOCKS = 0x20000 / 128;

// The first code point of the block of stand-ins for `source` (valid UTF-8), or 0 when
// it holds no character that Gumbo would replace or uses every block.
char32_t stand_in_base(std::string_view source) {
  bool needed = false;
  std::vector<bool> used(STAND_IN_BLOCKS);
  for (std::size_t i = 0; i < source.size();) {
    const unsigned char b = static_cast<unsigned char>(source[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    const char32_t c = next_char(source, i);
    if (gumbo_replaces(c)) needed = true;
    if (c >= STAND_IN_PLANES) used[(c - STAND_IN_PLANES) / 128] = true;
  }
  if (!needed) return 0;
  for (std::size_t k = 0; k < STAND_IN_BLOCKS; ++k)
    if (!used[k]) return STAND_IN_PLANES + static_cast<char32_t>(k * 128);
  return 0;
}

std::string with_stand_ins(std::string_view source, char32_t base) {
  std::string out;
  out.reserve(source.size() + 16);
  for (std::size_t i = 0; i < source.size();) {
    const std::size_t start = i;
    const char32_t c = next_char(source, i);
    if (gumbo_replaces(c))
      append_utf8(out, base + stand_in_index(c));
    else
      out.append(source, start, i - start);
  }
  return out;
}

// Puts the characters back in place of their stand-ins. Each stand-in takes four bytes
// and the character at most four, so the text is rewritten where it lies.
void restore_stand_ins(char* text, char32_t base) {
  if (text == nullptr) return;
  const std::size_t size = std::strlen(text);
  const std::string_view view(text, size);
  if (view.find_first_of("\xF3\xF4") == std::string_view::npos) return;
  std::string out;
  for (std::size_t i = 0; i < size;) {
    const std::size_t start = i;
    const char32_t c = next_char(view, i);
    if (c >= base && c < base + 126)
      append_utf8(out, stand_in_char(static_cast<unsigned>(c - base)));
    else
      out.append(view, start, i - start);
  }
  std::memcpy(text, out.data(), out.size());
  text[out.size()] = '\0';
}

// Gumbo's texts and attribute values are blocks of its own allocation, writable.
void restore_stand_ins(GumboNode* root, char32_t base) {
  std::vector<GumboNode*> stack{root};
  while (!stack.empty()) {
    GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      kids = &n->v.document.children;
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboVector& attrs = n->v.element.attributes;
      for (unsigned i = 0; i < attrs.length; ++i)
        restore_stand_ins(const_cast<char*>(static_cast<GumboAttribute*>(attrs.data[i])->value), base);
      kids = &n->v.element.children;
    } else {
      restore_stand_ins(const_cast<char*>(n->v.text.text), base);
    }
    if (kids != nullptr)
      for (unsigned i = 0; i < kids->length; ++i) stack.push_back(static_cast<GumboNode*>(kids->data[i]));
  }
}

const GumboVector* children_of(const HtmlNode* n) {
  if (n == nullptr) return nullptr;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (is_element(n)) return &n->v.element.children;
  return nullptr;
}

const HtmlNode* child_at(const GumboVector* kids, unsigned i) {
  return static_cast<const HtmlNode*>(kids->data[i]);
}

bool is_text_node(const HtmlNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE;
}

GumboTag tag_of(const HtmlNode* n) { return n->v.element.tag; }

template <std::size_t N>
bool tag_in(GumboTag t, const GumboTag (&set)[N]) {
  for (GumboTag s : set)
    if (s == t) return true;
  return false;
}

void push_children_reversed(const HtmlNode* n, std::vector<const HtmlNode*>& stack) {
  const GumboVector* kids = children_of(n);
  if (kids == nullptr) return;
  for (unsigned i = kids->length; i-- > 0;) stack.push_back(child_at(kids, i));
}

constexpr GumboTag COLLECT_SKIP[] = {GUMBO_TAG_SVG,    GUMBO_TAG_STYLE,    GUMBO_TAG_SCRIPT,
                                     GUMBO_TAG_IFRAME, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_TEMPLATE};

constexpr GumboTag INLINE_SKIP[] = {GUMBO_TAG_SVG,    GUMBO_TAG_STYLE,    GUMBO_TAG_LABEL,   GUMBO_TAG_INPUT,
                                    GUMBO_TAG_SCRIPT, GUMBO_TAG_IFRAME,   GUMBO_TAG_SELECT,  GUMBO_TAG_OPTION,
                                    GUMBO_TAG_BUTTON, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_TEMPLATE};

constexpr GumboTag INLINE_BLOCKS[] = {
    GUMBO_TAG_P,  GUMBO_TAG_LI, GUMBO_TAG_H1,         GUMBO_TAG_H2, GUMBO_TAG_H3,  GUMBO_TAG_H4,
    GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_TD,         GUMBO_TAG_TH, GUMBO_TAG_PRE, GUMBO_TAG_BLOCKQUOTE,
    GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_UL, GUMBO_TAG_OL,  GUMBO_TAG_TABLE};

// The blocks the main text is made of.
constexpr GumboTag TEXT_BLOCKS[] = {GUMBO_TAG_P,   GUMBO_TAG_LI, GUMBO_TAG_H1,         GUMBO_TAG_H2,
                                    GUMBO_TAG_H3,  GUMBO_TAG_H4, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_TD,
                                    GUMBO_TAG_PRE, GUMBO_TAG_DD, GUMBO_TAG_DT,         GUMBO_TAG_FIGCAPTION};

// Ancestors that take a block out of the main text.
constexpr GumboTag CHROME_TAGS[] = {GUMBO_TAG_NAV,      GUMBO_TAG_FOOTER, GUMBO_TAG_ASIDE, GUMBO_TAG_HEADER,
                                    GUMBO_TAG_FORM,     GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_NOSCRIPT,
                                    GUMBO_TAG_TEMPLATE, GUMBO_TAG_SVG,    GUMBO_TAG_IFRAME};

bool is_chrome(const HtmlNode* n) {
  if (tag_in(tag_of(n), CHROME_TAGS)) return true;
  const char* cls = attr_value(n, "class");
  const char* id = attr_value(n, "id");
  const char* role = attr_value(n, "role");
  if (cls == nullptr && id == nullptr && role == nullptr) return false;
  std::string names;
  names += cls ? cls : "";
  names += ' ';
  names += id ? id : "";
  names += ' ';
  names += role ? role : "";
  // ASCII names (nearly all) need no full Unicode lower-casing.
  if (!is_ascii(names)) return BOILERPLATE_RE().search(to_lower(names));
  ascii_lower_in_place(names.data(), names.size());
  return BOILERPLATE_RE().search(names);
}

// The characters SPACE_RE matches (exactly White_Space).
bool is_pattern_space(char32_t c) { return is_unicode_space(c); }

// What element_text of an element comes to, kept as counts: text nodes are always
// separated by a space there, so the words of different nodes never join.
struct TextCounts {
  std::size_t chars = 0;  // characters outside the spaces
  std::size_t words = 0;
  std::size_t total() const { return words == 0 ? 0 : chars + words - 1; }
  void add(const TextCounts& o) {
    chars += o.chars;
    words += o.words;
  }
};

void count_text(std::string_view s, TextCounts& c) {
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t ch;
    if (b < 0x80) {
      ch = b;
      ++i;
    } else {
      ch = next_char(s, i);
    }
    if (is_pattern_space(ch)) {
      in_word = false;
    } else {
      ++c.chars;
      if (!in_word) ++c.words;
      in_word = true;
    }
  }
}

// One walk over `root` and everything below it, without recursion: `enter(element)` in
// document order, and `leave(node, counts, order)` once a node's subtree is done, with
// the counts of its element_text and its position in document order.
template <typename Enter, typename Leave>
void walk_with_counts(const HtmlNode* root, Enter&& enter, Leave&& leave) {
  struct Frame {
    const HtmlNode* node;
    unsigned next;
    TextCounts counts;
    std::size_t order;
    bool feeds_parent;  // collect_text passes over svg, script and the like
  };
  std::size_t order = 0;
  std::vector<Frame> stack;
  if (is_element(root)) enter(root);
  stack.push_back(Frame{root, 0, {}, order++, false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector* kids = children_of(f.node);
    if (kids != nullptr && f.next < kids->length) {
      const HtmlNode* c = child_at(kids, f.next++);
      if (is_text_node(c)) {
        count_text(c->v.text.text, f.counts);
      } else if (is_element(c)) {
        enter(c);
        stack.push_back(Frame{c, 0, {}, order++, !tag_in(tag_of(c), COLLECT_SKIP)});
      }
      continue;
    }
    const Frame done = f;
    stack.pop_back();
    leave(done.node, done.counts, done.order);
    if (!stack.empty() && done.feeds_parent) stack.back().counts.add(done.counts);
  }
}

// select_attr over a list of candidate elements in document order.
std::string first_content(const std::vector<const HtmlNode*>& nodes, std::string_view selector) {
  const Selector sel(selector);
  for (const HtmlNode* n : nodes) {
    if (!sel.matches(n)) continue;
    const char* content = attr_value(n, "content");
    return content ? trim(content) : std::string();
  }
  return {};
}

std::string resolve_src(const std::optional<Url>& base, const std::string& s) {
  if (base) {
    if (auto r = resolve_url(*base, s)) return r->href;
  }
  return s;
}

}  // namespace

struct HtmlDocument::Impl {
  BlockList blocks;
  std::string source;  // Gumbo's source positions point into it
  GumboOutput* output = nullptr;
};

HtmlDocument::HtmlDocument(std::string_view html, HtmlLimits limits) : impl_(std::make_unique<Impl>()) {
  std::string& source = impl_->source;
  source = is_valid_utf8(html) ? std::string(html) : lossy_utf8(html);
  // One byte-order mark is no part of the page (a browser's decoder drops it); read as
  // text it would put the head into the body.
  if (source.starts_with("\xEF\xBB\xBF")) source.erase(0, 3);
  const std::size_t budget =
      limits.max_tree_bytes != 0 ? limits.max_tree_bytes : (std::size_t{64} << 20) + 64 * source.size();
  if (auto bounded = bound_html(source, limits.max_depth, limits.max_attrs)) source = std::move(*bounded);
  const char32_t stand_ins = stand_in_base(source);
  if (stand_ins != 0) source = with_stand_ins(source, stand_ins);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = list_alloc;
  options.deallocator = list_free;
  options.userdata = &impl_->blocks;
  options.max_errors = 0;  // the parse errors are never read
  BlockList& blocks = impl_->blocks;
  blocks.budget = budget;
  impl_->output = parse_within_budget(&blocks, &options, &source);
  if (impl_->output == nullptr) {
    // Formatting elements left open are reopened by the parser in every later block, so
    // a small page can grow into millions of elements: read it without them.
    blocks.clear();
    if (auto bounded = bound_html(source, limits.max_depth, limits.max_attrs, true))
      source = std::move(*bounded);
    impl_->output = parse_within_budget(&blocks, &options, &source);
  }
  if (impl_->output == nullptr) {
    blocks.clear();
    source.clear();
    blocks.budget = SIZE_MAX;
    impl_->output = gumbo_parse_with_options(&options, source.data(), 0);
  }
  blocks.budget = SIZE_MAX;
  if (stand_ins != 0) restore_stand_ins(impl_->output->document, stand_ins);
}

// Freeing the block list frees the whole tree; gumbo_destroy_output is not called.
HtmlDocument::~HtmlDocument() = default;

const HtmlNode* HtmlDocument::document() const noexcept { return impl_->output->document; }
const HtmlNode* HtmlDocument::root() const noexcept { return impl_->output->root; }

std::string select_attr(const HtmlDocument& doc, std::string_view selector) {
  const HtmlNode* n = select_first(doc.document(), Selector(selector));
  if (n == nullptr) return {};
  const char* content = attr_value(n, "content");
  return content ? trim(content) : std::string();
}

void collect_text(const HtmlNode* node, std::string& out) {
  std::vector<const HtmlNode*> stack;
  push_children_reversed(node, stack);
  while (!stack.empty()) {
    const HtmlNode* n = stack.back();
    stack.pop_back();
    if (is_text_node(n)) {
      out += n->v.text.text;
      out += ' ';
    } else if (is_element(n) && !tag_in(tag_of(n), COLLECT_SKIP)) {
      push_children_reversed(n, stack);
    }
  }
}

std::string normalize_text_quick(std::string_view s) {
  if (s.empty()) return {};
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next = i;
    const char32_t c =
        static_cast<unsigned char>(s[i]) < 0x80 ? static_cast<unsigned char>(s[next++]) : next_char(s, next);
    if (!is_pattern_space(c)) {
      i = next;
      continue;
    }
    // A run of spaces: the passes change it unless each run of horizontal space in it is
    // one plain space and, holding two or more line feeds, it is exactly "\n\n".
    std::size_t end = i;
    std::size_t newlines = 0;
    bool prev_horizontal = false;
    while (end < s.size()) {
      std::size_t k = end;
      const char32_t d = next_char(s, k);
      if (!is_pattern_space(d)) break;
      const bool horizontal = d == ' ' || d == '\t' || d == 0x0B || d == 0x0C || d == 0xA0;
      if (horizontal && (d != ' ' || prev_horizontal)) return normalize_text(s);
      prev_horizontal = horizontal;
      if (d == '\n') ++newlines;
      end = k;
    }
    if (newlines >= 2 && s.substr(i, end - i) != "\n\n") return normalize_text(s);
    i = end;
  }
  // The passes leave `s` as it is, so only the trimming is left.
  return trim(s);
}

std::size_t element_text_chars(const HtmlNode* element) {
  std::size_t chars = 0;
  walk_with_counts(
      element, [](const HtmlNode*) {},
      [&](const HtmlNode* n, const TextCounts& c, std::size_t) {
        if (n == element) chars = c.total();
      });
  return chars;
}

std::string element_text(const HtmlNode* element) {
  std::string raw;
  collect_text(element, raw);
  return normalize_text(SPACE_RE().replace_all(raw, " "));
}

void inline_text(const HtmlNode* element, std::string& out) {
  std::vector<const HtmlNode*> stack;
  push_children_reversed(element, stack);
  while (!stack.empty()) {
    const HtmlNode* n = stack.back();
    stack.pop_back();
    if (is_text_node(n)) {
      out += n->v.text.text;
    } else if (is_element(n)) {
      const GumboTag t = tag_of(n);
      if (t == GUMBO_TAG_BR)
        out += '\n';
      else if (!tag_in(t, INLINE_SKIP) && !tag_in(t, INLINE_BLOCKS))
        push_children_reversed(n, stack);
    }
  }
}

namespace {

// The kept blocks below `main` in document order, each already formatted as a line.
std::vector<std::string> main_blocks(const HtmlNode* main) {
  std::vector<std::string> lines;
  // Elements under a chrome ancestor are never read, so their subtrees are not walked.
  std::vector<const HtmlNode*> stack;
  auto push_element_children = [&stack](const HtmlNode* n) {
    const GumboVector* kids = children_of(n);
    if (kids == nullptr) return;
    for (unsigned i = kids->length; i-- > 0;)
      if (is_element(child_at(kids, i))) stack.push_back(child_at(kids, i));
  };
  push_element_children(main);
  while (!stack.empty()) {
    const HtmlNode* n = stack.back();
    stack.pop_back();
    const GumboTag t = tag_of(n);
    if (tag_in(t, TEXT_BLOCKS)) {
      std::string raw;
      inline_text(n, raw);
      std::string line = normalize_text_quick(raw);
      if (!line.empty()) {
        if (t == GUMBO_TAG_H1 || t == GUMBO_TAG_H2 || t == GUMBO_TAG_H3 || t == GUMBO_TAG_H4)
          line.insert(0, "\n## ");
        else if (t == GUMBO_TAG_LI)
          line.insert(0, "- ");
        lines.push_back(std::move(line));
      }
    }
    if (!is_chrome(n)) push_element_children(n);
  }
  return lines;
}

}  // namespace

PageInfo read_html(std::string_view html, std::string_view base) {
  PageInfo info;
  if (is_valid_utf8(html) ? trim_view(html).empty() : trim_view(lossy_utf8(html)).empty()) return info;
  HtmlDocument doc(html);

  // One walk gathers what the selectors of the steps below would find; each list is in
  // document order and holds the only elements that the selector could match.
  const Selector candidates(
      R"(article, main, [role="main"], [class*="article-body"], [class*="post-content"], )"
      R"([class*="entry-content"], [class*="story-body"], [id*="content"])");
  std::vector<const HtmlNode*> metas, images;
  struct Heading {
    const HtmlNode* node;
    std::size_t order;
    std::size_t chars;  // of its element_text
  };
  std::vector<Heading> headings;
  const HtmlNode* title = nullptr;
  const HtmlNode* html_el = nullptr;
  const HtmlNode* body = nullptr;
  const HtmlNode* best = nullptr;
  std::size_t best_chars = 0;
  std::size_t best_order = 0;
  walk_with_counts(
      doc.document(),
      [&](const HtmlNode* n) {
        switch (tag_of(n)) {
          case GUMBO_TAG_META:
            metas.push_back(n);
            break;
          case GUMBO_TAG_TITLE:
            if (!title) title = n;
            break;
          case GUMBO_TAG_HTML:
            if (!html_el) html_el = n;
            break;
          case GUMBO_TAG_BODY:
            if (!body) body = n;
            break;
          case GUMBO_TAG_A:
            if (attr_value(n, "href")) ++info.links;
            break;
          case GUMBO_TAG_IMG:
            if (attr_value(n, "src")) images.push_back(n);
            break;
          default:
            break;
        }
      },
      [&](const HtmlNode* n, const TextCounts& counts, std::size_t order) {
        const std::size_t chars = counts.total();
        if (!is_element(n)) return;
        const GumboTag t = tag_of(n);
        if (t == GUMBO_TAG_H1 || t == GUMBO_TAG_H2 || t == GUMBO_TAG_H3)
          headings.push_back(Heading{n, order, chars});
        // Subtrees finish inner first; among equal counts the earlier element wins.
        if (chars == 0 || !candidates.matches(n)) return;
        if (chars > best_chars || (chars == best_chars && order < best_order)) {
          best = n;
          best_chars = chars;
          best_order = order;
        }
      });

  info.title = first_content(metas, R"(meta[property="og:title"])");
  if (info.title.empty() && title) info.title = element_text(title);
  info.description = first_content(metas, R"(meta[property="og:description"])");
  if (info.description.empty()) info.description = first_content(metas, R"(meta[name="description"])");
  info.author = first_content(metas, R"(meta[name="author"])");
  if (info.author.empty()) info.author = first_content(metas, R"(meta[property="article:author"])");
  info.published = first_content(metas, R"(meta[property="article:published_time"])");
  if (info.published.empty()) info.published = first_content(metas, R"(meta[name="date"])");
  if (info.published.empty()) info.published = first_content(metas, R"(meta[name="pubdate"])");
  if (html_el) {
    if (const char* lang = attr_value(html_el, "lang")) info.lang = lang;
  }

  // Only the headings of a fitting length are read, so that nested headings cost no more
  // than one walk; they finished inner first and are put back into document order.
  std::sort(headings.begin(), headings.end(),
            [](const Heading& a, const Heading& b) { return a.order < b.order; });
  for (const Heading& h : headings) {
    if (h.chars == 0 || h.chars >= 200) continue;
    info.headings.push_back(element_text(h.node));
    if (info.headings.size() == 60) break;
  }

  const HtmlNode* main = best ? best : body ? body : doc.root();

  std::string joined;
  for (const std::string& line : main_blocks(main)) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  info.text = normalize_text_quick(joined);
  if (body != nullptr) {
    const std::size_t chars = count_chars(info.text);
    if (chars <= 399) {
      std::string body_text = element_text(body);
      if (count_chars(body_text) > chars) info.text = std::move(body_text);
    }
  }

  const std::optional<Url> base_url = parse_url(base);
  std::unordered_set<std::string> taken;
  for (const HtmlNode* img : images) {
    const std::string s = trim(attr_value(img, "src"));
    if (s.empty() || s.starts_with("data:")) continue;
    std::string a = resolve_src(base_url, s);
    if (!taken.insert(a).second) continue;
    const char* alt = attr_value(img, "alt");
    info.images.push_back(PageImage{std::move(a), normalize_text(alt ? alt : "")});
    if (info.images.size() == 40) break;
  }
  const std::string og = first_content(metas, R"(meta[property="og:image"])");
  if (!og.empty()) info.images.insert(info.images.begin(), PageImage{resolve_src(base_url, og), "og:image"});
  return info;
}

}  // namespace bc
