#pragma once
// Reading the Messages API's answer: from the HTTP status and body to either an AiResult
// or a sentence for the user. Pure apart from the AiUsage it adds to; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/usage.hpp"
#include "platform/error.hpp"
#include "text/json.hpp"
#include "text/regex.hpp"

namespace bc {

// The model's record of one item: an object with exactly the members title, summary,
// key_points, keywords, entities {people, organizations, places}, dates, category,
// content_type, verifiable and text_excerpt, in this order, each always present.
using AiResult = Json;

// A leading ```json fence and a trailing ``` fence (with the white space next to them).
const Regex& AI_FENCE_RE();
// A last member cut off at the very end of the text: comma, name, colon, maybe an
// unterminated string.
const Regex& AI_TAIL_RE();

// The `text` strings of the "text" blocks of a `content` array, in order; other blocks
// and malformed elements are skipped.
std::vector<std::string> reply_text_blocks(const Json& content);

// The JSON object in a model's answer text: fences and prose around it are dropped, and
// an answer cut off mid-way is closed when one of a few fixed endings makes it parse.
std::optional<Json> parse_ai_json(std::string_view text);

// One list element as text: a string as it is, an object's string `name`, anything else
// its compact JSON; then tidied. Empty means the element is dropped.
std::string list_item_text(const Json& element);
// An array through list_item_text, empty results dropped; a non-array gives no items.
std::vector<std::string> ai_string_list(const Json& value);

// The AiResult built from a parsed answer object (missing or ill-typed fields give empty
// strings and lists).
AiResult build_ai_result(const Json& parsed);

// The answer steps: counts usage into `usage` (before the status is looked at), then
// gives the AiResult, or "The AI did not answer (HTTP ...)" / "The AI answer could not be
// read ..." as the error. `model` is the model text the request was sent with.
Result<AiResult> read_ai_answer(long status, std::string_view body, const std::string& model, AiUsage& usage);

}  // namespace bc
