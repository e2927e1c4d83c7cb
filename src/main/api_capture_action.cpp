/*
 * Turns a posted web address into a new item: the capture mutex is held from before the form
 * fields are read until the reply is built, so captures never overlap, and capture_url runs on the
 * blocking pool.
 */
#include "main/api_capture_action.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ai/usage.hpp"
#include "capture/web_capture.hpp"
#include "main/blocking.hpp"
#include "main/capture_mutex.hpp"
#include "text/unicode.hpp"

namespace bc {

asio::awaitable<ApiReply> action_capture(std::shared_ptr<AppState> state, ApiRequest& req) {
  CaptureMutex::Guard guard = co_await state->capture_mutex().lock();
  const std::string url = form_value(req.fields, "url");
  const std::string notes = trim(form_value(req.fields, "notes"));
  const std::vector<std::string> tags = parse_tags(form_value(req.fields, "tags"));
  const bool screenshot = form_flag(req.fields, "screenshot");
  const bool ai = form_flag(req.fields, "ai");

  // The lambda takes the fields by reference; they live in this coroutine's frame, which outlasts
  // the awaited run_blocking.
  auto result = co_await run_blocking(
      [&] { return capture_url(*req.store, req.config, req.root, url, notes, tags, screenshot, ai); });
  if (!result) co_return api_error_text(std::move(result.error()), 400);
  Json reply = Json::object();
  reply["item"] = std::move(result->meta);
  reply["usage"] = ai_usage(result->usage);
  co_return api_ok(std::move(reply));
}

}  // namespace bc
