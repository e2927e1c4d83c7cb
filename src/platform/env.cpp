/*
 * Reads environment variables through getenv, copying each value and sorting it as absent,
 * present, or set but not valid UTF-8; env_get keeps only present values.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace bc {

EnvValue env_lookup(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  std::string s(v);
  if (!is_valid_utf8(s)) return {EnvState::NotUnicode, {}};
  return {EnvState::Present, std::move(s)};
}

std::optional<std::string> env_get(const char* name) {
  EnvValue v = env_lookup(name);
  if (!v.present()) return std::nullopt;
  return std::move(v.value);
}

}  // namespace bc
