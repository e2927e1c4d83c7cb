#include "main/api_handler.hpp"

#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "main/api_actions.hpp"
#include "main/blocking.hpp"
#include "main/upload_body.hpp"
#include "platform/ascii.hpp"
#include "store/items.hpp"

namespace bc {

namespace {

constexpr std::string_view READ_ERROR = "The request could not be read: ";

bool header_value_usable(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 32 && b <= 126) || b == '\t')) return false;
  }
  return true;
}

// GCC 12 with the sanitizers takes the frame allocation of this coroutine (asio's aligned
// allocator and its own sized delete, a matching pair) for a mismatched new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HttpAnswer> api_request(std::shared_ptr<AppState> state, const RequestHead& head,
                                        BodyReader& body) {
  ApiRequest req;
  req.store = &state->store();
  req.is_post = head.method == "POST";
  req.query = parse_query(head.raw_query);
  // A copy under the settings' lock, held only for it; the actions make sure of the items
  // folder on the blocking pool (items_dir) where they need it.
  req.config = state->config();
  req.root = req.config.storage;

  if (req.is_post) {
    auto ct = head.header("Content-Type");
    bool multipart = ct && header_value_usable(*ct) && ascii_lowered(*ct).starts_with("multipart/form-data");
    // An if/else, not ?: (rule 2 of main/blocking.hpp).
    Result<void> read;
    if (multipart)
      read = co_await read_multipart_body(body, *ct, req);
    else
      read = co_await read_form_body(body, req);
    if (!read) {
      // A request that could not be read leaves none of its received files behind.
      if (!req.uploads.empty())
        co_await run_blocking([&] {
          for (const UploadedFile& up : req.uploads) ::unlink(up.temp_path.c_str());
        });
      co_return api_error_owned(std::string(READ_ERROR) + read.error().message, 400);
    }
  }

  std::string name;
  if (auto it = req.query.find("action"); it != req.query.end())
    name = it->second;
  else
    name = form_value(req.fields, "action");

  if (is_post_only_action(name) && !req.is_post) co_return api_error("This action needs POST.", 405);
  const ApiActionEntry* action = find_api_action(name);
  if (!action) co_return api_error("Unknown action.", 404);
  co_return co_await action->run(state, req);
}
#pragma GCC diagnostic pop

}  // namespace

asio::awaitable<HttpAnswer> api_handler(std::shared_ptr<AppState> state, const RequestHead& head,
                                        BodyReader& body) {
  // The API's one exception boundary: whatever an action or its blocking work throws is
  // answered as the API's JSON error. Actions turn the failures they expect into replies
  // of their own and catch nothing else.
  std::string what;
  try {
    co_return co_await api_request(std::move(state), head, body);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {}
  co_return api_error_owned(what.empty() ? std::string("Unexpected failure.") : "Unexpected failure: " + what,
                            500);
}

}  // namespace bc
