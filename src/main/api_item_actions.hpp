#pragma once
// The /api.php actions that make or rework items through the capture, AI and push code:
// upload (the request's files), text (pasted text), rerun (the AI step again) and push
// (the item to the outside push endpoint).
//
// Each holds the capture mutex of AppState while it works (upload once per file, the
// others for their whole run) and runs its blocking work on the blocking pool, so no I/O
// thread waits for the AI, ffmpeg, extraction or the push endpoint.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "main/api.hpp"
#include "main/app_state.hpp"
#include "store/http_client.hpp"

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

// Appends the push request's first part: the field "meta" holding `meta_json`, with
// neither a file name nor a content type. Returns the form.
std::vector<MultipartPart> push_meta_part(std::vector<MultipartPart> form, std::string meta_json);

// The push endpoint's address for an import: `push_url` trimmed, then "&" or "?" (by
// whether it already has a query) and "action=import".
std::string push_import_url(std::string_view push_url);

}  // namespace bc
