#pragma once
// A small CSS selector matcher over Gumbo trees: type selectors, [attr], [attr="v"],
// [attr*="v"] (values in double or single quotes, or bare), compound forms such as
// img[src] and comma-separated groups. No combinators, no pseudo-classes: that is all the
// program asks of a selector.
//
// Type names and attribute names compare ASCII case-insensitively; attribute values
// compare case-sensitively. A type selector matches an element of any namespace. A
// Selector is immutable and may be shared between threads; the nodes it is given must
// stay alive for the duration of each call.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

struct GumboInternalNode;

namespace bc {

using HtmlNode = GumboInternalNode;

class Selector {
 public:
  static Result<Selector> parse(std::string_view text);
  // For constant selectors: one that does not parse is a programming error and aborts.
  explicit Selector(std::string_view text);

  bool matches(const HtmlNode* node) const;

 private:
  enum class Op { Exists, Equals, Contains };
  struct AttrTest {
    std::string name;  // lower-case
    Op op = Op::Exists;
    std::string value;
  };
  struct Compound {
    std::string type;  // lower-case; empty matches any element
    std::vector<AttrTest> attrs;
  };
  Selector() = default;
  std::vector<Compound> groups_;
};

// True for element and template nodes.
bool is_element(const HtmlNode* node) noexcept;

// The local name of an element in lower case as the parser gives it ("" for other nodes).
std::string_view local_name(const HtmlNode* node) noexcept;

// The value of an attribute of an element (ASCII case-insensitive name), or nullptr.
const char* attr_value(const HtmlNode* node, std::string_view name) noexcept;

// The elements below `scope` (not `scope` itself) that match, in document order.
std::vector<const HtmlNode*> select_all(const HtmlNode* scope, const Selector& selector);

// The first such element, or nullptr.
const HtmlNode* select_first(const HtmlNode* scope, const Selector& selector);

}  // namespace bc
