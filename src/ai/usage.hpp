#pragma once
// Language-model token counts of one run (one capture, upload, text or rerun) and their
// cost. A run owns its AiUsage and hands it by reference to every summary request it
// makes; nothing here is shared between threads.

#include <cstdint>
#include <string>

#include "text/json.hpp"

namespace bc {

struct AiUsage {
  std::string model;        // model of the last call whose answer reported usage, as sent
  std::uint64_t in = 0;     // input tokens, prompt-cache writes and reads included
  std::uint64_t out = 0;    // output tokens
  std::uint64_t calls = 0;  // calls whose answer carried a `usage` member
};

// Adds the `usage` member of one Messages API answer body to `usage`, for a request that
// asked for `model`. A body without `usage` adds nothing; a `usage` of any type adds one
// call. A token count counts only when it is a non-negative JSON integer.
void add_answer_usage(AiUsage& usage, const Json& body, const std::string& model);

// {"in":..,"out":..,"calls":..,"model":..,"cost":..}: the cost in US dollars from the
// fixed price table (haiku 1/5, opus 15/75, anything else 3/15 per million tokens),
// rounded to 5 decimals; null when not finite.
Json ai_usage(const AiUsage& usage);

// The JSON value as a count when it is an integer of at least 0, else 0.
std::uint64_t json_count(const Json& value);

}  // namespace bc
