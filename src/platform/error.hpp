#pragma once
// The error value of the whole program: a sentence a user can read.

#include <expected>
#include <string>
#include <utility>

namespace bc {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace bc
