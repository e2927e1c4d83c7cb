#pragma once
// /api.php: builds the ApiRequest (query, settings copy, storage root, body), applies the
// POST check, runs the named action and answers its reply.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "main/api.hpp"
#include "main/app_state.hpp"
#include "main/http_request.hpp"

namespace bc {

// The whole API request. The body is read completely (main/upload_body.hpp) before the
// action is chosen. Runs on an I/O thread; blocking work goes to the blocking pool.
boost::asio::awaitable<HttpAnswer> api_handler(std::shared_ptr<AppState> state, const RequestHead& head,
                                               BodyReader& body);

}  // namespace bc
