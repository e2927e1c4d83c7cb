#pragma once
// A streaming reader of multipart/form-data bodies.
//
// Bytes are pushed in as they arrive, in pieces of any size (a delimiter may be split
// across any two pieces); each part is reported to a sink as it is found: its headers,
// then its data in pieces, then its end. Part data is handed on as views of the fed bytes
// (not copied); nothing but a carry-over shorter than the delimiter and one part's header
// block is buffered, so a file part of any size needs constant memory. A parser is used
// by one thread at a time.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace bc {

// The headers of one part that the API reads.
struct IncomingPart {
  std::string name;                      // the form-data name; "" when none
  std::optional<std::string> file_name;  // set when a filename parameter is present
  std::optional<std::string> content_type;
};

// Receives the parts. A failed call stops the parser: feed returns that error.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual Result<void> begin_part(const IncomingPart& part) = 0;
  virtual Result<void> part_data(std::string_view data) = 0;
  virtual Result<void> end_part() = 0;
};

// The boundary parameter of a multipart Content-Type (quoted or not). Error when there is
// none, it is empty or longer than 200 bytes.
Result<std::string> multipart_boundary(std::string_view content_type);

// The value of parameter `name` (case-insensitive) of a header value such as
// `form-data; name="a"; filename="b.txt"`; surrounding quotes removed. A backslash is
// an ordinary character: browsers send a quote in a name as %22, and a Windows path's
// backslashes must survive. nullopt when absent.
std::optional<std::string> header_param(std::string_view value, std::string_view name);

class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary);

  // Consumes `data`. Parts that start, continue or end in it are reported to `sink`.
  Result<void> feed(std::string_view data, MultipartSink& sink);
  // The body has ended: an error unless the closing delimiter was seen.
  Result<void> finish(MultipartSink& sink);
  // The closing delimiter was seen (what follows it is ignored).
  bool done() const { return state_ == State::Done; }

  // The largest header block of one part that is accepted: the bytes of its header lines
  // up to the "\r\n\r\n" that ends them. The same block is accepted or refused in
  // whatever pieces it is fed.
  static constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done };
  // How much of a fed piece is copied into pending_ at a time outside part data.
  static constexpr std::size_t GATHER_STEP = 32 * 1024;

  Result<void> parse_headers(std::string_view block, MultipartSink& sink);
  // Runs the states over pending_ as far as its bytes allow and drops what was used.
  Result<void> advance(MultipartSink& sink);
  // Where the first delimiter in `in` starts; npos when there is none.
  std::size_t find_delimiter(std::string_view in) const;
  // How much of the part data `in` can be handed on now.
  std::size_t hold_back_from(std::string_view in) const;

  std::string delimiter_;  // "\r\n--" + boundary
  std::string pending_;    // bytes not yet consumed
  State state_ = State::Preamble;
  std::boyer_moore_horspool_searcher<const char*> searcher_;
};

}  // namespace bc
