/*
 * Turns the model service's HTTP reply into an AiResult, or into an error sentence for the user.
 * read_ai_answer parses the body and adds its usage. It joins the reply's text blocks and passes
 * them to parse_ai_json. That function strips code fences and tries the outermost brace span
 * first. If that fails, it closes a cut-off answer with a few fixed endings. build_ai_result then
 * passes each field through text_rule or list_rule, so every member is present with a string or
 * array value. compact_text writes nested values with an explicit stack instead of recursion.
 */
#include "ai/answer.hpp"

#include <unordered_set>

#include "extract/text.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

// Gives a pointer into `obj`, or null when `obj` is not an object or lacks `key`, so callers can
// chain it on any Json without checking its type first.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing or non-string value becomes an empty string before tidying, so a numeric title gives
// "" rather than its digits.
std::string text_rule(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return tidy_text(v && v->is_string() ? v->get_ref<const std::string&>() : std::string());
}

// Always gives an array; a missing or non-array value gives an empty one, because ai_string_list
// yields nothing for it.
Json list_rule(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  Json arr = Json::array();
  if (v) {
    for (auto& s : ai_string_list(*v)) arr.push_back(std::move(s));
  }
  return arr;
}

// dump_compact's text, built without recursion: a model's answer may nest arrays many
// thousands deep, which the library's recursive serializer would follow off the stack.
std::string compact_text(const Json& value) {
  // Each Frame holds one open container, the iterator to its next child, and whether a comma is
  // still owed. For [1,[2]], "[" is pushed, then "1", then "," and a pushed "[", then "2", then
  // "]" pops and "]" pops.
  if (!value.is_structured()) return dump_compact(value);
  struct Frame {
    const Json* node;
    Json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& node) {
    out += node.is_object() ? '{' : '[';
    stack.push_back(Frame{&node, node.cbegin(), true});
  };
  open(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Once the children are used up, the bracket matching the container kind is closed and the
    // parent frame resumes.
    if (f.next == f.node->cend()) {
      out += f.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (f.node->is_object()) {
      // The key is wrapped in a Json so dump_compact quotes and escapes it like any other string.
      out += dump_compact(Json(f.next.key()));
      out += ':';
    }
    const Json& child = *f.next;
    // The iterator is advanced before open(), because open's push_back may reallocate the stack
    // and leave `f` dangling.
    ++f.next;
    if (child.is_structured()) {
      open(child);  // `f` is not used again: the push may move it
    } else {
      out += dump_compact(child);
    }
  }
  return out;
}

// Text that does not parse, or that parses to a non-object such as an array, gives nullopt, so the
// caller moves on to its next attempt.
std::optional<Json> parse_object(std::string_view text) {
  auto j = parse_json(text);
  if (j && j->is_object()) return j;
  return std::nullopt;
}

}  // namespace

const Regex& AI_FENCE_RE() {
  static const Regex re("(?i)^```(?:json)?\\s*|\\s*```$");
  return re;
}

const Regex& AI_TAIL_RE() {
  static const Regex re("(?s),\\s*\"[^\"]*\"\\s*:\\s*(\"[^\"]*)?$");
  return re;
}

std::vector<std::string> reply_text_blocks(const Json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    const Json* type = member(block, "type");
    const Json* text = member(block, "text");
    if (type && type->is_string() && type->get_ref<const std::string&>() == "text" && text &&
        text->is_string()) {
      out.push_back(text->get<std::string>());
    }
  }
  return out;
}

std::optional<Json> parse_ai_json(std::string_view answer) {
  // The text is trimmed first so that ^ and $ land on the fences, and trimmed again because
  // removing the fences can leave white space at the ends.
  std::string text = AI_FENCE_RE().replace_all(trim_view(answer), "");
  text = trim(text);

  const std::size_t first = text.find('{');
  if (first == std::string::npos) return std::nullopt;
  // With no '}' anywhere the text is given up on, so the suffix repair below only runs when at
  // least one closing brace appears.
  const std::size_t last = text.rfind('}');
  if (last == std::string::npos) return std::nullopt;

  // The span from the first '{' to the last '}' drops prose on both sides: 'Here: {"a":1} done'
  // parses as {"a":1}.
  if (last > first) {
    if (auto j = parse_object(std::string_view(text).substr(first, last - first + 1))) return j;
  }

  // The text is treated as cut off, and a trailing member with no finished value is removed. For
  // '{"title":"T","summary":"ab', the pattern removes ',"summary":"ab'; the endings '"}', '"]}'
  // and ']}' fail, and '}' parses.
  std::string rest = text.substr(first);
  if (auto m = AI_TAIL_RE().find(rest)) rest.erase(m->start(), m->end() - m->start());
  // The endings are tried in order and the first that parses wins. They cover an end inside a
  // string, inside a string list, after a list, and inside one nested object. '{"a":["x","y' plus
  // '"]}' parses.
  static constexpr std::string_view suffixes[] = {"\"}", "\"]}", "]}", "}", "\"]}}", "]}}"};
  for (std::string_view suffix : suffixes) {
    if (auto j = parse_object(rest + std::string(suffix))) return j;
  }
  return std::nullopt;
}

// Numbers, nested arrays and objects without a string `name` become compact JSON: 42 gives "42"
// and {"n":1} gives '{"n":1}'. An element that tidies to empty is dropped by ai_string_list.
std::string list_item_text(const Json& element) {
  std::string text;
  if (element.is_string()) {
    text = element.get<std::string>();
  } else if (element.is_object()) {
    const Json* name = member(element, "name");
    text = name && name->is_string() ? name->get<std::string>() : compact_text(element);
  } else {
    text = compact_text(element);
  }
  return tidy_text(text);
}

std::vector<std::string> ai_string_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    std::string text = list_item_text(element);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

AiResult build_ai_result(const Json& parsed) {
  // Every member is assigned whatever `parsed` holds, so readers can count on each one being
  // present with a string or array value.
  AiResult r = Json::object();
  r["title"] = text_rule(parsed, "title");
  r["summary"] = text_rule(parsed, "summary");
  r["key_points"] = list_rule(parsed, "key_points");

  Json keywords = Json::array();
  std::unordered_set<std::string> seen;
  // Keywords are deduplicated after lower-casing, keeping first-seen order:
  // ["Water","water","Dam"] gives ["water","dam"].
  if (const Json* v = member(parsed, "keywords")) {
    for (const auto& k : ai_string_list(*v)) {
      std::string lower = to_lower(k);
      if (seen.insert(lower).second) keywords.push_back(std::move(lower));
    }
  }
  r["keywords"] = std::move(keywords);

  // A missing `entities` reads as an empty object; a non-object gives three empty lists.
  static const Json empty_object = Json::object();
  const Json* e = member(parsed, "entities");
  const Json& entities = e ? *e : empty_object;
  Json ent = Json::object();
  ent["people"] = list_rule(entities, "people");
  ent["organizations"] = list_rule(entities, "organizations");
  ent["places"] = list_rule(entities, "places");
  r["entities"] = std::move(ent);

  r["dates"] = list_rule(parsed, "dates");
  r["category"] = text_rule(parsed, "category");
  r["content_type"] = text_rule(parsed, "content_type");
  r["verifiable"] = text_rule(parsed, "verifiable");
  r["text_excerpt"] = text_rule(parsed, "text_excerpt");
  return r;
}

Result<AiResult> read_ai_answer(long status, std::string_view body_text, const std::string& model,
                                AiUsage& usage) {
  // An unparsable body becomes an empty object, so the usage count and the lookups below see
  // missing members instead of failing.
  Json body = parse_json(body_text).value_or(Json::object());

  add_answer_usage(usage, body, model);

  std::string answer;
  if (const Json* content = member(body, "content"); content && content->is_array()) {
    // Text blocks are joined with no separator between them.
    for (const auto& t : reply_text_blocks(*content)) answer += t;
  }

  // A 200 reply with no text is treated like an HTTP error. Without error.message, the detail is
  // empty and the sentence ends in ": ".
  if (status != 200 || answer.empty()) {
    std::string detail;
    if (const Json* err = member(body, "error")) {
      if (const Json* msg = member(*err, "message"); msg && msg->is_string()) {
        // The service's message is shortened to 200 characters by cut_chars.
        detail = std::string(cut_chars(msg->get_ref<const std::string&>(), 200));
      }
    }
    return fail("The AI did not answer (HTTP " + std::to_string(status) + "): " + detail);
  }

  auto parsed = parse_ai_json(answer);
  if (!parsed) {
    const Json* stop = member(body, "stop_reason");
    // The reply's stop_reason is shown as given, or "?" when it is absent or not a string.
    const std::string reason = stop && stop->is_string() ? stop->get<std::string>() : "?";
    return fail("The AI answer could not be read (stopped: " + reason +
                ")). Run the AI again from the manage page.");
  }
  return build_ai_result(*parsed);
}

}  // namespace bc
