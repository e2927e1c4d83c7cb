#pragma once
// The /api.php actions that make or rework items through the capture, AI and push code:
// upload (the request's files), text (pasted text), rerun (the AI step again) and push
// (the item to the outside push endpoint).
//
// Each holds the capture mutex of AppState while it works (upload once per file, the
// others for their whole run) and runs its blocking work on the blocking pool, so no I/O
// thread waits for the AI, ffmpeg, extraction or the push endpoint.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "main/api.hpp"
#include "main/app_state.hpp"
#include "main/file_download.hpp"

namespace bc {

// Extensions (as file_ext gives them, lower-cased) an upload refuses.
inline constexpr std::array<std::string_view, 7> REFUSED_UPLOAD_TYPES = {"exe", "bat", "cmd", "msi",
                                                                         "scr", "ps1", "vbs"};

// Push parts of files larger than this are left out.
inline constexpr std::uint64_t PUSH_MAX_FILE_BYTES = 262144000;

boost::asio::awaitable<ApiReply> action_upload(std::shared_ptr<AppState> state, ApiRequest& request);
boost::asio::awaitable<ApiReply> action_text(std::shared_ptr<AppState> state, ApiRequest& request);
boost::asio::awaitable<ApiReply> action_rerun(std::shared_ptr<AppState> state, ApiRequest& request);
boost::asio::awaitable<ApiReply> action_push(std::shared_ptr<AppState> state, ApiRequest& request);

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

}  // namespace bc
