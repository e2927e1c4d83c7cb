#include "extract/html_reader.hpp"

#include <gumbo.h>

#include <cstddef>
#include <cstdlib>
#include <unordered_set>

#include "extract/text.hpp"
#include "store/unicode.hpp"
#include "store/url.hpp"

namespace bc {

namespace {

// Every block Gumbo allocates is linked into one list, so that the whole tree can be
// freed in a loop. Gumbo's own destroy recurses once per level of the tree and overflows
// the stack on deep pages.
struct BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
};
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0);

struct BlockList {
  BlockHeader head{&head, &head};
  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList() {
    BlockHeader* b = head.next;
    while (b != &head) {
      BlockHeader* next = b->next;
      std::free(b);
      b = next;
    }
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
  return b + 1;
}

void list_free(void*, void* ptr) {
  if (ptr == nullptr) return;
  auto* b = static_cast<BlockHeader*>(ptr) - 1;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  std::free(b);
}

const GumboVector* children_of(const HtmlNode* n) {
  if (n == nullptr) return nullptr;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (is_element(n)) return &n->v.element.children;
  return nullptr;
}

const HtmlNode* child_at(const GumboVector* kids, unsigned i) { return static_cast<const HtmlNode*>(kids->data[i]); }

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

constexpr GumboTag kCollectSkip[] = {GUMBO_TAG_SVG,    GUMBO_TAG_STYLE,    GUMBO_TAG_SCRIPT,
                                     GUMBO_TAG_IFRAME, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_TEMPLATE};

constexpr GumboTag kInlineSkip[] = {GUMBO_TAG_SVG,    GUMBO_TAG_STYLE,  GUMBO_TAG_LABEL,    GUMBO_TAG_INPUT,
                                    GUMBO_TAG_SCRIPT, GUMBO_TAG_IFRAME, GUMBO_TAG_SELECT,   GUMBO_TAG_OPTION,
                                    GUMBO_TAG_BUTTON, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_TEMPLATE};

constexpr GumboTag kInlineBlocks[] = {GUMBO_TAG_P,  GUMBO_TAG_LI,  GUMBO_TAG_H1,         GUMBO_TAG_H2, GUMBO_TAG_H3,
                                      GUMBO_TAG_H4, GUMBO_TAG_H5,  GUMBO_TAG_H6,         GUMBO_TAG_TD, GUMBO_TAG_TH,
                                      GUMBO_TAG_PRE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_DD, GUMBO_TAG_DT,
                                      GUMBO_TAG_FIGCAPTION, GUMBO_TAG_UL, GUMBO_TAG_OL, GUMBO_TAG_TABLE};

// The blocks the main text is made of.
constexpr GumboTag kTextBlocks[] = {GUMBO_TAG_P,  GUMBO_TAG_LI, GUMBO_TAG_H1,  GUMBO_TAG_H2,
                                    GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_TD,
                                    GUMBO_TAG_PRE, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_FIGCAPTION};

// Ancestors that take a block out of the main text.
constexpr GumboTag kChromeTags[] = {GUMBO_TAG_NAV,    GUMBO_TAG_FOOTER, GUMBO_TAG_ASIDE,    GUMBO_TAG_HEADER,
                                    GUMBO_TAG_FORM,   GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE,    GUMBO_TAG_NOSCRIPT,
                                    GUMBO_TAG_TEMPLATE, GUMBO_TAG_SVG,  GUMBO_TAG_IFRAME};

bool is_chrome(const HtmlNode* n) {
  if (tag_in(tag_of(n), kChromeTags)) return true;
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
  return BOILERPLATE_RE().search(to_lower(names));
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
  impl_->source = is_valid_utf8(html) ? std::string(html) : lossy_utf8(html);
  if (auto bounded = bound_html(impl_->source, limits.max_depth, limits.max_attrs))
    impl_->source = std::move(*bounded);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = list_alloc;
  options.deallocator = list_free;
  options.userdata = &impl_->blocks;
  options.max_errors = 0;  // the parse errors are never read
  impl_->output = gumbo_parse_with_options(&options, impl_->source.data(), impl_->source.size());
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
    } else if (is_element(n) && !tag_in(tag_of(n), kCollectSkip)) {
      push_children_reversed(n, stack);
    }
  }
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
      else if (!tag_in(t, kInlineSkip) && !tag_in(t, kInlineBlocks))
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
    if (tag_in(t, kTextBlocks)) {
      std::string raw;
      inline_text(n, raw);
      std::string line = normalize_text(raw);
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
  const HtmlNode* d = doc.document();

  info.title = select_attr(doc, R"(meta[property="og:title"])");
  if (info.title.empty()) {
    if (const HtmlNode* t = select_first(d, Selector("title"))) info.title = element_text(t);
  }
  info.description = select_attr(doc, R"(meta[property="og:description"])");
  if (info.description.empty()) info.description = select_attr(doc, R"(meta[name="description"])");
  info.author = select_attr(doc, R"(meta[name="author"])");
  if (info.author.empty()) info.author = select_attr(doc, R"(meta[property="article:author"])");
  info.published = select_attr(doc, R"(meta[property="article:published_time"])");
  if (info.published.empty()) info.published = select_attr(doc, R"(meta[name="date"])");
  if (info.published.empty()) info.published = select_attr(doc, R"(meta[name="pubdate"])");
  if (const HtmlNode* h = select_first(d, Selector("html"))) {
    if (const char* lang = attr_value(h, "lang")) info.lang = lang;
  }

  for (const HtmlNode* h : select_all(d, Selector("h1, h2, h3"))) {
    std::string t = element_text(h);
    if (t.empty() || count_chars(t) >= 200) continue;
    info.headings.push_back(std::move(t));
    if (info.headings.size() == 60) break;
  }

  info.links = select_all(d, Selector("a[href]")).size();

  const Selector candidates(
      R"(article, main, [role="main"], [class*="article-body"], [class*="post-content"], )"
      R"([class*="entry-content"], [class*="story-body"], [id*="content"])");
  const HtmlNode* best = nullptr;
  std::size_t best_chars = 0;
  for (const HtmlNode* c : select_all(d, candidates)) {
    const std::size_t chars = count_chars(element_text(c));
    if (chars > best_chars) {
      best = c;
      best_chars = chars;
    }
  }
  const HtmlNode* body = select_first(d, Selector("body"));
  const HtmlNode* main = best ? best : body ? body : doc.root();

  std::string joined;
  for (const std::string& line : main_blocks(main)) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  info.text = normalize_text(joined);
  if (body != nullptr) {
    const std::size_t chars = count_chars(info.text);
    if (chars <= 399) {
      std::string body_text = element_text(body);
      if (count_chars(body_text) > chars) info.text = std::move(body_text);
    }
  }

  const std::optional<Url> base_url = parse_url(base);
  std::unordered_set<std::string> taken;
  for (const HtmlNode* img : select_all(d, Selector("img[src]"))) {
    const std::string s = trim(attr_value(img, "src"));
    if (s.empty() || s.starts_with("data:")) continue;
    std::string a = resolve_src(base_url, s);
    if (!taken.insert(a).second) continue;
    const char* alt = attr_value(img, "alt");
    info.images.push_back(PageImage{std::move(a), normalize_text(alt ? alt : "")});
    if (info.images.size() == 40) break;
  }
  const std::string og = select_attr(doc, R"(meta[property="og:image"])");
  if (!og.empty()) info.images.insert(info.images.begin(), PageImage{resolve_src(base_url, og), "og:image"});
  return info;
}

}  // namespace bc
