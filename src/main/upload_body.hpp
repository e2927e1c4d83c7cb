#pragma once
// Reading a POST body of /api.php into the request: a URL-encoded form held in memory, or
// a multipart/form-data body whose text parts are collected and whose file parts are
// streamed into storage/.incoming as they arrive.

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "main/api.hpp"
#include "main/http_request.hpp"

namespace bc {

// The largest URL-encoded POST body that is read (it is held in memory).
inline constexpr std::size_t MAX_FORM_BODY = 64 * 1024 * 1024;

// The same cap for the text fields of a multipart body, taken together.
inline constexpr std::size_t MAX_MULTIPART_TEXT = 64 * 1024 * 1024;

// Reads the whole URL-encoded body into `req.fields`. Runs on an I/O thread.
boost::asio::awaitable<Result<void>> read_form_body(BodyReader& body, ApiRequest& req);

// Reads the whole multipart/form-data body (`content_type` gives its boundary): text parts
// into `req.fields`, decoded by their charset; parts named "file" into `req.uploads`, each
// a file under `req.root`/.incoming that is on the disk before it counts as received;
// other file parts are read and dropped. When the body fails, the part that did not
// arrive whole leaves no file (parts received whole stay). Runs on an I/O thread; the
// parsing and writing go to the blocking pool.
boost::asio::awaitable<Result<void>> read_multipart_body(BodyReader& body, std::string_view content_type,
                                                         ApiRequest& req);

}  // namespace bc
