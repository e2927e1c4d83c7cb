/*
 * Parses a small CSS selector language into comma-separated groups, each a type name plus
 * attribute tests, and matches those groups against Gumbo element nodes. Parser is a cursor over
 * the selector text that Selector::parse drives one compound at a time. matches tries each group
 * in turn, and walk_elements feeds select_all and select_first the elements below a scope in
 * document order.
 */
#include "extract/selector.hpp"

#include <gumbo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/ascii.hpp"

namespace bc {

namespace {

// Bytes of 0x80 and above count as identifier characters, so the bytes of a non-ASCII UTF-8 name
// are taken whole.
bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  void skip_space() {
    while (i_ < s_.size() && is_css_space(s_[i_])) ++i_;
  }
  bool done() const { return i_ >= s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Names are lower-cased here to match the lower-case names stored in AttrTest and Compound;
  // value below keeps case, since values compare exactly.
  std::string ident() {
    std::string out;
    while (i_ < s_.size() && is_ident_char(s_[i_])) out.push_back(ascii_lower(s_[i_++]));
    return out;
  }
  // A quoted string (no escapes are needed by the program's selectors) or a bare identifier.
  std::optional<std::string> value() {
    if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
      const char q = s_[i_++];
      const std::size_t end = s_.find(q, i_);
      // An unclosed quote gives nullopt, which parse reports as a missing attribute value.
      if (end == std::string_view::npos) return std::nullopt;
      std::string out(s_.substr(i_, end - i_));
      i_ = end + 1;
      return out;
    }
    std::string out;
    while (i_ < s_.size() && is_ident_char(s_[i_])) out.push_back(s_[i_++]);
    if (out.empty()) return std::nullopt;
    return out;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<Selector> Selector::parse(std::string_view text) {
  Selector sel;
  Parser p(text);
  for (;;) {
    p.skip_space();
    Compound c;
    c.type = p.ident();
    if (p.eat('*') && c.type.empty()) {
      // universal selector: matches any element
    }
    while (p.eat('[')) {
      p.skip_space();
      AttrTest t;
      t.name = p.ident();
      if (t.name.empty()) return fail("selector: attribute name expected");
      p.skip_space();
      // Only "*=" and "=" are known operators; "[a~=v]" leaves the op at Exists and then fails at
      // the ']' check on '~'.
      if (p.eat('*')) {
        if (!p.eat('=')) return fail("selector: '=' expected after '*'");
        t.op = Op::Contains;
      } else if (p.eat('=')) {
        t.op = Op::Equals;
      }
      if (t.op != Op::Exists) {
        p.skip_space();
        auto v = p.value();
        if (!v) return fail("selector: attribute value expected");
        t.value = std::move(*v);
        p.skip_space();
      }
      if (!p.eat(']')) return fail("selector: ']' expected");
      c.attrs.push_back(std::move(t));
    }
    // Each compound needs a type name or at least one attribute test.
    if (c.type.empty() && c.attrs.empty()) return fail("selector: empty compound selector");
    sel.groups_.push_back(std::move(c));
    p.skip_space();
    if (p.done()) break;
    // Only a comma may follow a compound, so "div p" fails here: 'p' follows the space that was
    // skipped.
    if (!p.eat(',')) return fail("selector: unsupported syntax");
  }
  return sel;
}

// parse works on a default Selector and the result is moved in; on failure the message and the
// selector text go to stderr before aborting.
Selector::Selector(std::string_view text) {
  auto r = parse(text);
  if (!r) {
    std::fprintf(stderr, "bad constant selector \"%.*s\": %s\n", static_cast<int>(text.size()), text.data(),
                 r.error().message.c_str());
    std::abort();
  }
  *this = std::move(*r);
}

bool is_element(const HtmlNode* node) noexcept {
  return node != nullptr && (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE);
}

std::string_view local_name(const HtmlNode* node) noexcept {
  if (!is_element(node)) return {};
  const GumboElement& el = node->v.element;
  // Known tags take the parser's lower-case name; gumbo_tag_from_original_text narrows the
  // original "<Foo ...>" text to the tag name itself.
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // Unknown tags keep the spelling of the source; callers compare case-insensitively.
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return std::string_view(piece.data, piece.length);
}

const char* attr_value(const HtmlNode* node, std::string_view name) noexcept {
  if (!is_element(node)) return nullptr;
  const GumboVector& attrs = node->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    // Attributes are scanned in order and the first whose name matches case-insensitively is
    // returned.
    if (iequals(a->name, name)) return a->value;
  }
  return nullptr;
}

bool Selector::matches(const HtmlNode* node) const {
  if (!is_element(node)) return false;
  const std::string_view name = local_name(node);
  for (const Compound& c : groups_) {
    // Groups are alternatives and the tests of one compound must all hold: for "img[src],
    // meta[content]" an img needs src, a meta needs content.
    if (!c.type.empty() && !iequals(name, c.type)) continue;
    bool ok = true;
    for (const AttrTest& t : c.attrs) {
      const char* v = attr_value(node, t.name);
      if (v == nullptr) {
        ok = false;
      } else if (t.op == Op::Equals) {
        // Equals is an exact, case-sensitive byte comparison with the whole value.
        ok = t.value == v;
      } else if (t.op == Op::Contains) {
        // An empty substring matches nothing, as in CSS.
        ok = !t.value.empty() && std::strstr(v, t.value.c_str()) != nullptr;
      }
      if (!ok) break;
    }
    if (ok) return true;
  }
  return false;
}

namespace {

// Pre-order walk of the elements below `scope`, without recursion: `visit` returns false
// to stop the walk.
template <typename Visit>
void walk_elements(const HtmlNode* scope, Visit&& visit) {
  if (scope == nullptr) return;
  std::vector<const HtmlNode*> stack;
  auto push_children = [&stack](const HtmlNode* n) {
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT)
      kids = &n->v.document.children;
    else if (is_element(n))
      kids = &n->v.element.children;
    if (kids == nullptr) return;
    // Children are pushed last to first, so the first child is popped first and the walk follows
    // document order; text and comment nodes are never pushed.
    for (unsigned i = kids->length; i-- > 0;) {
      const auto* c = static_cast<const HtmlNode*>(kids->data[i]);
      if (is_element(c)) stack.push_back(c);
    }
  };
  // Only the children of scope are pushed, so scope itself is never visited.
  push_children(scope);
  while (!stack.empty()) {
    const HtmlNode* n = stack.back();
    stack.pop_back();
    // Each node is visited before its children are pushed, and a false return ends the walk with
    // the stack discarded.
    if (!visit(n)) return;
    push_children(n);
  }
}

}  // namespace

std::vector<const HtmlNode*> select_all(const HtmlNode* scope, const Selector& selector) {
  std::vector<const HtmlNode*> out;
  walk_elements(scope, [&](const HtmlNode* n) {
    if (selector.matches(n)) out.push_back(n);
    return true;
  });
  return out;
}

const HtmlNode* select_first(const HtmlNode* scope, const Selector& selector) {
  const HtmlNode* found = nullptr;
  walk_elements(scope, [&](const HtmlNode* n) {
    // Returning false at the first match keeps the rest of the tree unvisited.
    if (!selector.matches(n)) return true;
    found = n;
    return false;
  });
  return found;
}

}  // namespace bc
