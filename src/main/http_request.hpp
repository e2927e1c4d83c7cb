#pragma once
// What the HTTP server hands a handler: the request's head, and a reader for its body that
// pulls the body from the connection piece by piece (nothing is read until asked).

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace bc {

struct RequestHead {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target, e.g. "/api.php?action=list"
  std::string path;       // the target up to "?"
  std::string raw_query;  // after "?" (still percent-encoded), without any "#fragment"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The first header of that name (ASCII case-insensitive); nullopt when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The request body. Used by the one coroutine that handles the request.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills the front of `buf` with the next bytes of the body; 0 at its end. The error's
  // message says what went wrong on the connection (also a client silent for longer
  // than the connection's time-out).
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) = 0;
  // As read_some, but gives up waiting at `patience` and then returns 0 although the body
  // has not ended (finished() tells the two apart), so that a caller can write out and
  // drop a large buffer that a paused client would otherwise keep.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some_until(
      std::span<char> buf, std::chrono::steady_clock::time_point patience) = 0;
  // The whole body has been read.
  virtual bool finished() const = 0;
};

}  // namespace bc
