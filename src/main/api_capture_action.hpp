#pragma once
// The `capture` action of /api.php: a web address into a new item.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "main/api.hpp"
#include "main/app_state.hpp"

namespace bc {

// Holds the capture mutex of `state` from before it reads the request's fields until its
// reply is built, and runs the whole capture on the blocking pool meanwhile, so the
// calling I/O thread is never blocked. Answers the saved item and the run's usage, or 400
// with the capture's message. `request` must stay alive until the awaitable completes.
boost::asio::awaitable<ApiReply> action_capture(std::shared_ptr<AppState> state, ApiRequest& request);

}  // namespace bc
