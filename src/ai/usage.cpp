/*
 * Folds the `usage` member of Messages API answers into an AiUsage and turns the totals into JSON
 * with a cost estimate. Every count adds with saturation, so totals stop at the largest uint64
 * instead of wrapping.
 */
#include "ai/usage.hpp"

#include <cmath>
#include <limits>

#include "text/unicode.hpp"

namespace bc {
namespace {

// For example a = max - 5 and b = 10 give max, not 4.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

std::uint64_t member_count(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? 0 : json_count(*it);
}

}  // namespace

std::uint64_t json_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Values built in memory may be signed integers; parsed text gives unsigned ones.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

void add_answer_usage(AiUsage& usage, const Json& body, const std::string& model) {
  if (!body.is_object()) return;
  auto it = body.find("usage");
  if (it == body.end()) return;
  // Prompt-cache writes and reads are summed into the input count before it is added.
  if (it->is_object()) {
    std::uint64_t in = member_count(*it, "input_tokens");
    in = add_saturating(in, member_count(*it, "cache_creation_input_tokens"));
    in = add_saturating(in, member_count(*it, "cache_read_input_tokens"));
    usage.in = add_saturating(usage.in, in);
    usage.out = add_saturating(usage.out, member_count(*it, "output_tokens"));
  }
  usage.calls = add_saturating(usage.calls, 1);
  // Each counted call overwrites the model, so a run that mixed models is priced at the last one's
  // rates.
  usage.model = model;
}

Json ai_usage(const AiUsage& usage) {
  // Matching is a case-insensitive substring test; a name containing both haiku and opus gets
  // haiku prices, as haiku is tested first.
  const std::string lower = to_lower(usage.model);
  double in_price = 3, out_price = 15;
  if (lower.find("haiku") != std::string::npos) {
    in_price = 1;
    out_price = 5;
  } else if (lower.find("opus") != std::string::npos) {
    in_price = 15;
    out_price = 75;
  }
  // For example 2,000,000 in and 100,000 out at 3/15 give (6,000,000 + 1,500,000) / 1,000,000 =
  // 7.5 dollars.
  double cost =
      (static_cast<double>(usage.in) * in_price + static_cast<double>(usage.out) * out_price) / 1000000.0;
  // For example 0.0000123 becomes round(1.23) / 100000 = 0.00001.
  cost = std::round(cost * 100000.0) / 100000.0;

  Json j = Json::object();
  j["in"] = usage.in;
  j["out"] = usage.out;
  j["calls"] = usage.calls;
  j["model"] = usage.model;
  if (std::isfinite(cost)) {
    j["cost"] = cost;
  } else {
    j["cost"] = nullptr;
  }
  return j;
}

}  // namespace bc
