#pragma once
// One HTTP/1.1 connection: reads request heads with Beast, refuses ambiguous framing,
// hands each request to `route` and sends its answer (an in-memory body, or a file by
// sendfile). The only code that includes Beast.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "main/routes.hpp"

namespace bc {

// Serves `socket` until the client closes it, falls silent, sends something that cannot
// be answered, or the server stops. Must run on a strand of its own (the stream's timer
// and its reads and writes must never run at the same time on two threads). Never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const ServerInfo> info);

}  // namespace bc
