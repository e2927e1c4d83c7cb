#pragma once
// What the server knows about itself, and the routing of one request: the checks every
// request passes (its Host, and the origin of a POST) and the table of paths. Free of
// Beast: the connection code hands over a parsed head and a body reader.

#include <atomic>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "main/file_download.hpp"
#include "main/http_answer.hpp"
#include "main/http_request.hpp"

namespace bc {

class AppState;
struct Config;

// What every connection needs to know about the server.
struct ServerInfo {
  std::shared_ptr<AppState> state;
  // When the configured host is loopback: the Host header values that name this server.
  bool check_host = false;
  std::vector<std::string> allowed_hosts;
  // Otherwise: the names, lower-case and without a port, that a Host header may give
  // besides an IP address (localhost, this machine's name with and without ".local",
  // the configured host). Any other DNS name could be rebound to this server.
  std::vector<std::string> own_names;
  // Requests between their head and their answer; SIGINT or SIGTERM waits for them.
  mutable std::atomic<int> running{0};
  // Set once a stop signal came: connections close after their current answer.
  mutable std::atomic<bool> stopping{false};
};

// Counts one request as running for its lifetime.
class RunningRequest {
 public:
  explicit RunningRequest(std::atomic<int>& count) : count_(count) { ++count_; }
  ~RunningRequest() { --count_; }
  RunningRequest(const RunningRequest&) = delete;
  RunningRequest& operator=(const RunningRequest&) = delete;

 private:
  std::atomic<int>& count_;
};

// Made once at start-up from the settings that were loaded then.
std::shared_ptr<ServerInfo> make_server_info(const Config& config, std::shared_ptr<AppState> state);

// A plain-text answer (no Content-Type when `body` is empty).
HttpAnswer plain(unsigned status, std::string body);

using Response = std::variant<HttpAnswer, FileAnswer>;

// Refuses a foreign request, or finds the handler of the path and runs it. Runs on the
// connection's strand; blocking work goes to the blocking pool inside the handlers.
boost::asio::awaitable<Response> route(const ServerInfo& info, const RequestHead& head, BodyReader& body);

}  // namespace bc
