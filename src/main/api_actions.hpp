#pragma once
// The action table of /api.php and the actions themselves.
//
// Every action receives the shared AppState and the request, and answers an ApiReply. The
// reading, editing and settings actions block on the file system: the table's runners
// send them to the blocking pool, all but a list, a search of the index or the facets
// while the index's parse is at hand, which are answered on the I/O thread.

#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "main/api.hpp"
#include "main/app_state.hpp"

namespace bc {

using ApiAction = boost::asio::awaitable<ApiReply> (*)(std::shared_ptr<AppState> state, ApiRequest& request);

struct ApiActionEntry {
  std::string_view name;
  ApiAction run;
};

// Every action, looked up by exact (case-sensitive) name.
std::span<const ApiActionEntry> api_actions();
const ApiActionEntry* find_api_action(std::string_view name);

// The blocking bodies of the actions, callable directly (tests, other actions).
ApiReply action_get(const ApiRequest& req);
ApiReply action_list(const ApiRequest& req);  // also "search"
ApiReply action_facets(const ApiRequest& req);
ApiReply action_trash(const ApiRequest& req);
ApiReply action_stats(const ApiRequest& req);
ApiReply action_export(const ApiRequest& req);
ApiReply action_settings_get(const ApiRequest& req);
ApiReply action_settings_save(AppState& state, const ApiRequest& req);
ApiReply action_update(const ApiRequest& req);
ApiReply action_delete(const ApiRequest& req);
ApiReply action_restore(const ApiRequest& req);

}  // namespace bc
