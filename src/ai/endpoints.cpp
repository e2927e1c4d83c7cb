/*
 * Builds the base addresses of outside services from environment overrides or public defaults, and
 * joins a base to a request path.
 */
#include "ai/endpoints.hpp"

#include "platform/env.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

// An unset variable, or one that is only white space, falls back to the default; a set value is
// trimmed.
std::string base_from_env(const char* var, const char* fallback) {
  if (auto v = env_get(var)) {
    std::string t = trim(*v);
    if (!t.empty()) return t;
  }
  return fallback;
}

}  // namespace

std::string anthropic_base_url() {
  return base_from_env("BRAMBLECOVE_ANTHROPIC_URL", "https://api.anthropic.com");
}
std::string deepgram_base_url() {
  return base_from_env("BRAMBLECOVE_DEEPGRAM_URL", "https://api.deepgram.com");
}
std::string openai_base_url() { return base_from_env("BRAMBLECOVE_OPENAI_URL", "https://api.openai.com"); }

std::string join_url(std::string_view base, std::string_view path_and_query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path_and_query;
  return url;
}

}  // namespace bc
