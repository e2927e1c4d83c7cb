#pragma once
// /file.php: one file of an item folder, whole or as a single byte range.
//
// file_handler does every file-system step itself and blocks: run it on the blocking pool.
// It only reads (items_dir may create the items folder) and takes no lock but the settings'
// read lock while it copies them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "main/api.hpp"
#include "main/app_state.hpp"
#include "main/http_answer.hpp"
#include "platform/unique_fd.hpp"

namespace bc {

// A response whose body is `length` bytes of `fd` from `offset` on; `headers` already
// carry Content-Length. The sender hands the range from the descriptor to the socket
// with sendfile(2) and does not use or move the descriptor's file position.
struct FileAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

using FileResponse = std::variant<HttpAnswer, FileAnswer>;

// The media type of a file name by its extension (case-insensitive);
// "application/octet-stream" when there is none or it is unknown.
std::string file_mime(std::string_view name);

// What a Range header asks of a file of `len` bytes.
struct RangeAsk {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};
RangeAsk parse_range(std::optional<std::string_view> header, std::uint64_t len);

// The last path component of `f` ("/" and "\" both separate, a trailing separator is
// ignored); "" when there is none or it is "..".
std::string requested_name(std::string_view f);

// True when `value` may stand as an HTTP header value: visible ASCII, spaces and tabs.
bool is_header_value(std::string_view value);

// The whole answer of /file.php for the request's query and Range header (nullopt when
// absent). Blocks on the file system.
FileResponse file_handler(const AppState& state, const QueryParams& query,
                          std::optional<std::string_view> range);

// The header that keeps a served file from running script in the program's origin, and
// any page from showing it in a frame: the program's own pages show files only as
// pictures and players, never in a frame, and a file framed elsewhere would lend that
// page the program's origin for the clicks a person makes on it.
inline constexpr std::string_view FILE_CSP = "sandbox; frame-ancestors 'none'";

}  // namespace bc
