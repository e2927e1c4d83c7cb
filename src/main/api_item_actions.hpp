#pragma once
// The /api.php actions that make or rework items through the capture, AI and push code:
// upload (the request's files), text (pasted text), rerun (the AI step again) and push
// (the item to the outside push endpoint, through capture/push_client.hpp).
//
// Each holds the capture mutex of AppState while it works (upload once per file, the
// others for their whole run) and runs its blocking work on the blocking pool, so no I/O
// thread waits for the AI, ffmpeg, extraction or the push endpoint.

#include <array>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "main/api.hpp"
#include "main/app_state.hpp"
#include "main/file_download.hpp"

namespace bc {

// Extensions (as file_ext gives them, lower-cased) an upload refuses.
inline constexpr std::array<std::string_view, 7> REFUSED_UPLOAD_TYPES = {"exe", "bat", "cmd", "msi",
                                                                         "scr", "ps1", "vbs"};

boost::asio::awaitable<ApiReply> action_upload(std::shared_ptr<AppState> state, ApiRequest& request);
boost::asio::awaitable<ApiReply> action_text(std::shared_ptr<AppState> state, ApiRequest& request);
boost::asio::awaitable<ApiReply> action_rerun(std::shared_ptr<AppState> state, ApiRequest& request);
boost::asio::awaitable<ApiReply> action_push(std::shared_ptr<AppState> state, ApiRequest& request);

}  // namespace bc
