#pragma once
// Environment variables. Safe to call from any thread as long as nothing in the
// process changes the environment at the same time (the program never does after start).

#include <optional>
#include <string>

namespace bc {

enum class EnvState { Absent, Present, NotUnicode };

struct EnvValue {
  EnvState state = EnvState::Absent;
  std::string value;  // set only when state is Present; may be empty

  bool present() const { return state == EnvState::Present; }
};

// Looks `name` up. A variable that is set but empty is Present with an empty value;
// one whose value is not valid UTF-8 is NotUnicode (and carries no value).
EnvValue env_lookup(const char* name);

// The value when Present, else nullopt.
std::optional<std::string> env_get(const char* name);

}  // namespace bc
