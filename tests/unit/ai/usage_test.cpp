/*
 * Checks the usage record's JSON form and how answer bodies add to it. ai_usage is given
 * hand-filled records and its compact dump is compared whole, while add_answer_usage is fed parsed
 * bodies one after another, so each step checks the running totals the step before left.
 */
#include "ai/usage.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(AiUsageJson, PricesByModelFamily) {
  struct Case {
    const char* model;
    std::uint64_t in, out;
    const char* want;
  };
  // Family names match regardless of case, and a name holding both opus and haiku is priced like
  // haiku (6.0 for a million tokens each way, against 90.0 for opus); the expected costs keep at
  // most five decimals.
  const Case cases[] = {
      {"", 0, 0, R"({"in":0,"out":0,"calls":0,"model":"","cost":0.0})"},
      {"claude-sonnet-5-5", 10000, 1000,
       R"({"in":10000,"out":1000,"calls":0,"model":"claude-sonnet-5-5","cost":0.045})"},
      {"Claude-HaIKU-5", 1234567, 89,
       R"({"in":1234567,"out":89,"calls":0,"model":"Claude-HaIKU-5","cost":1.23501})"},
      {"opus-haiku-mix", 1000000, 1000000,
       R"({"in":1000000,"out":1000000,"calls":0,"model":"opus-haiku-mix","cost":6.0})"},
      {"claude-OPUS-5", 1000000, 1000000,
       R"({"in":1000000,"out":1000000,"calls":0,"model":"claude-OPUS-5","cost":90.0})"},
      // 7 output tokens at 15 dollars per million: 0.000105, which rounds half away from zero.
      {"other", 0, 7, R"({"in":0,"out":7,"calls":0,"model":"other","cost":0.00011})"},
  };
  for (const auto& c : cases) {
    AiUsage u;
    u.model = c.model;
    u.in = c.in;
    u.out = c.out;
    EXPECT_EQ(dump_compact(ai_usage(u)), c.want) << c.model;
  }
}

TEST(AiUsageAnswer, CountsOnlyNonNegativeIntegers) {
  AiUsage u;
  // The input count sums all three input fields: 100 + 20 + 3 = 123.
  add_answer_usage(u, Json::parse(R"({"usage":{"input_tokens":100,"cache_creation_input_tokens":20,
      "cache_read_input_tokens":3,"output_tokens":50}})"),
                   "m1");
  EXPECT_EQ(u.in, 123u);
  EXPECT_EQ(u.out, 50u);
  EXPECT_EQ(u.calls, 1u);
  EXPECT_EQ(u.model, "m1");

  // Bad counts add nothing, but the call is still counted and the model recorded.
  add_answer_usage(u, Json::parse(R"({"usage":{"input_tokens":-5,"cache_creation_input_tokens":2.5,
      "cache_read_input_tokens":"7","output_tokens":1e3}})"),
                   " m2 ");
  // Negative, fractional, string and exponent-written counts are each skipped, and the model name
  // is stored untrimmed.
  EXPECT_EQ(u.in, 123u);
  EXPECT_EQ(u.out, 50u);
  EXPECT_EQ(u.calls, 2u);
  EXPECT_EQ(u.model, " m2 ");

  // A usage field that is not an object still counts the call and records the model.
  add_answer_usage(u, Json::parse(R"({"usage":"none"})"), "m3");
  EXPECT_EQ(u.calls, 3u);
  EXPECT_EQ(u.model, "m3");

  // Bodies without a usage field, or that are not objects at all, change neither the call count
  // nor the model.
  for (const char* body : {R"({"content":[]})", "[1]", "null"}) {
    add_answer_usage(u, Json::parse(body), "m4");
    EXPECT_EQ(u.calls, 3u) << body;
    EXPECT_EQ(u.model, "m3") << body;
  }
}

}  // namespace
}  // namespace bc
