#pragma once
// Sending an item to the outside push endpoint: one multipart/form-data POST of the item's
// record and its files, and reading the endpoint's JSON answer. Blocks on the network and
// the file system; any thread. Changes nothing in the store: the caller records the push.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"
#include "text/json.hpp"

namespace bc {

// Push parts of files larger than this are left out.
inline constexpr std::uint64_t PUSH_MAX_FILE_BYTES = 262144000;

// One part of the push request's multipart/form-data body: a text field (`data`), or a
// file of the item (`file`, already open, `size` bytes as examined) sent under `filename`.
// No part carries a Content-Type.
struct PushFormPart {
  std::string name;
  std::string filename;  // empty for a text field
  std::string data;
  std::optional<UniqueFd> file;
  std::uint64_t size = 0;
};
using PushForm = std::vector<PushFormPart>;

// Appends the push request's first part: the field "meta" holding `meta_json`, with
// neither a file name nor a content type. Returns the form.
PushForm push_meta_part(PushForm form, std::string meta_json);

// Writes the whole multipart/form-data body of `form` with `boundary` to the descriptor
// `out`, copying file parts from their descriptors. Names and file names are written as
// browsers do: '"' as %22, CR as %0D, LF as %0A. The error names what failed.
Result<void> write_push_body(PushForm& form, std::string_view boundary, int out);

// The push endpoint's address for an import: `push_url` trimmed, then "&" or "?" (by
// whether it already has a query) and "action=import".
std::string push_import_url(std::string_view push_url);

// "The server answered HTTP {} with something that is not JSON."
std::string push_not_json_error(std::uint16_t status);

// What the endpoint answered when it took the item: the id it gave it and its `files`
// member (null where the answer has none).
struct PushAccepted {
  Json web_id;
  Json files;
};

// Pushes the item `meta`, whose folder is `dir`, to `push_url` (as push_import_url makes
// it) with `token`: the record as the field "meta", then each regular file its `files` map
// names in `dir`, up to PUSH_MAX_FILE_BYTES each, under its role. The body goes through an
// unnamed temporary file, never memory. No redirect is followed. An answer other than
// HTTP 200 with `ok` true (a redirect too) fails with the answer's `error` text, else
// "HTTP <status>".
Result<PushAccepted> push_to_endpoint(const Json& meta, const std::filesystem::path& dir,
                                      std::string_view push_url, std::string_view token);

}  // namespace bc
