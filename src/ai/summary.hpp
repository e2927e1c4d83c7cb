#pragma once
// The summary request: asks the Anthropic Messages API for the record of one item.
//
// ai_summarize blocks until the answer is in (up to its 300-second time-out): callers on
// the server's I/O threads run it on the blocking pool. It keeps no state between calls
// and takes no lock; the caller holds the capture lock, so one request runs at a time.
// The API key travels only in its header and is never logged.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ai/answer.hpp"
#include "ai/usage.hpp"
#include "platform/error.hpp"
#include "config/config.hpp"
#include "text/json.hpp"

namespace bc {

// What the model is asked to read. File sizes and types are the caller's to check.
struct AiInput {
  // The item's text, sent inline (at most its first 60,000 characters).
  struct Text {
    std::string text;
  };
  // A PDF sent whole, with the text software read from it (may be empty).
  struct Pdf {
    std::filesystem::path path;
    std::string text;
  };
  // An image sent whole; `mime` is one of image/jpeg, image/png, image/gif, image/webp.
  struct Image {
    std::filesystem::path path;
    std::string mime;
  };

  std::variant<Text, Pdf, Image> value;

  AiInput(Text t) : value(std::move(t)) {}
  AiInput(Pdf p) : value(std::move(p)) {}
  AiInput(Image i) : value(std::move(i)) {}
};

// The words and phrases the prompt forbids, inserted into it unchanged.
inline constexpr std::string_view AVOIDED_WORDS =
    "landscape, ecosystem, tapestry, delve, unpack, navigate, leverage, highlight, underscore, showcase, "
    "foster, robust, comprehensive, key takeaway, going forward, stakeholders, 'it's worth noting', "
    "'raises questions', 'sparked debate', 'amid growing concerns', 'through line'";

// The fixed system prompt (thirteen lines joined by "\n"). Built once; any thread.
const std::string& system_prompt();

// "Item type: ..\nSource: ..\n" and a line for each of title, author, published,
// description and notes that the meta has non-empty.
std::string material_header(const Json& meta);

// True when `model` (untrimmed) starts a fifth-generation family name
// ("claude-sonnet-5...", opus, haiku, fable), which gets the `thinking` member.
bool model_wants_thinking(const std::string& model);

// The request body for `input`: model, max_tokens, system, messages[, thinking]. Reads a
// Pdf or Image file whole; the error is "Could not read the file: ...".
Result<Json> build_ai_request(const Json& meta, const std::string& model, AiInput input);

struct AiRequestLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};  // the whole request
};

// Asks the model for the record of the item described by `meta` (read only) from
// `input` (consumed), with `config`'s key and model. Adds the answer's token counts to
// `usage`. The error is a sentence for the user: no key, an unreadable file, a failed
// call, no answer, or an answer that could not be read.
Result<AiResult> ai_summarize(const Json& meta, const Config& config, AiInput input, AiUsage& usage,
                              const AiRequestLimits& limits = {});

}  // namespace bc
