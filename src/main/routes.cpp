/*
 * Screens each request, then dispatches it by path. refuse_foreign checks the Host header, and for
 * a POST its Origin and Sec-Fetch-Site. route then finds the path in ROUTES, checks the method and
 * runs the page, asset, file or API handler. make_server_info runs once at start-up and fills a
 * ServerInfo with one of two Host rules: exact values when the configured host is loopback,
 * otherwise a list of the server's own names.
 */
#include "main/routes.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "main/api_handler.hpp"
#include "main/app_state.hpp"
#include "main/blocking.hpp"
#include "main/pages.hpp"
#include "platform/ascii.hpp"
#include "config/config.hpp"

namespace bc {

namespace asio = boost::asio;

namespace {

// The host part of a Host header value, lower-case, without its port; nullopt when the
// value is malformed.
std::optional<std::string> host_name_of(std::string_view value) {
  // With no port, the whole value is the name. For "[::1]:8080", name keeps its brackets ("[::1]")
  // and rest is ":8080"; for "Host:80", name is "Host" and rest is ":80".
  std::string_view name = value;
  std::string_view rest;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    name = value.substr(0, colon);
    rest = value.substr(colon);
  }
  if (!rest.empty()) {
    // A port must be a colon followed by at least one digit and nothing else, so "a:" and "[::1]x"
    // are refused.
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return ascii_lowered(name);
}

bool names_this_server(const ServerInfo& info, std::string_view value) {
  const auto name = host_name_of(value);
  if (!name) return false;
  boost::system::error_code ec;
  // A bracketed name passes only if its inside parses as IPv6; own_names is never consulted for
  // it.
  if (name->front() == '[') {
    (void)asio::ip::make_address_v6(name->substr(1, name->size() - 2), ec);
    return !ec;
  }
  (void)asio::ip::make_address_v4(*name, ec);
  // Any IPv4 literal is accepted whatever its value, since an address cannot be rebound through
  // DNS.
  if (!ec) return true;
  return std::find(info.own_names.begin(), info.own_names.end(), *name) != info.own_names.end();
}

// Only "localhost" and loopback address literals count; any other name is treated as not loopback
// without resolving it.
bool is_loopback_host(const std::string& host) {
  if (iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// --- routes ----------------------------------------------------------------------------

enum class Handler { Index, Search, Manage, Item, Trash, Settings, AppJs, AppCss, File, Api };

struct Route {
  std::string_view path;
  bool allows_post;
  Handler handler;
};

// Matched exactly and case-sensitively, in this order.
constexpr Route ROUTES[] = {
    {"/", false, Handler::Index},
    {"/index.php", false, Handler::Index},
    {"/search.php", false, Handler::Search},
    {"/manage.php", false, Handler::Manage},
    {"/item.php", false, Handler::Item},
    {"/trash.php", false, Handler::Trash},
    {"/settings.php", false, Handler::Settings},
    {"/app.js", false, Handler::AppJs},
    {"/app.css", false, Handler::AppCss},
    {"/file.php", false, Handler::File},
    {"/api.php", true, Handler::Api},
};

// Refuses what a page of another site could make the user's browser send: requests that
// name another host (DNS rebinding) and cross-site POSTs (forged forms).
std::optional<HttpAnswer> refuse_foreign(const ServerInfo& info, const RequestHead& head) {
  auto host = head.header("Host");
  // In loopback mode the whole value, port included, must equal one of allowed_hosts, ignoring
  // case.
  if (info.check_host) {
    bool ok = host && std::any_of(info.allowed_hosts.begin(), info.allowed_hosts.end(),
                                  [&](const std::string& h) { return iequals(h, *host); });
    if (!ok) return plain(403, "Forbidden: this server answers only to its own address.");
  } else if (!host || !names_this_server(info, *host)) {
    return plain(403, "Forbidden: this server answers only to its own address.");
  }
  if (head.method == "POST") {
    // An absent Origin or Sec-Fetch-Site passes; "none" is what a request the user started
    // directly carries.
    if (auto origin = head.header("Origin")) {
      if (!host || !iequals(*origin, "http://" + std::string(*host)))
        return plain(403, "Forbidden: a request from another site.");
    }
    if (auto site = head.header("Sec-Fetch-Site")) {
      if (*site != "same-origin" && *site != "none")
        return plain(403, "Forbidden: a request from another site.");
    }
  }
  return std::nullopt;
}

}  // namespace

HttpAnswer plain(unsigned status, std::string body) {
  HttpAnswer a;
  a.status = status;
  if (!body.empty()) a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(body);
  return a;
}

asio::awaitable<Response> route(const ServerInfo& info, const RequestHead& head, BodyReader& body) {
  // Refusal comes before the path lookup, so a foreign Host gets 403 even for an unknown path.
  if (auto refusal = refuse_foreign(info, head)) co_return std::move(*refusal);
  const Route* found = nullptr;
  for (const Route& r : ROUTES)
    if (r.path == head.path) {
      found = &r;
      break;
    }
  if (!found) co_return plain(404, "");
  // Any other method, HEAD included, gets 405 with an Allow header.
  bool method_ok = head.method == "GET" || (found->allows_post && head.method == "POST");
  if (!method_ok) {
    HttpAnswer a = plain(405, "");
    a.headers.emplace_back("Allow", found->allows_post ? "GET,POST" : "GET");
    co_return a;
  }
  const AppState& state = *info.state;
  switch (found->handler) {
    case Handler::Index:
      co_return index_page(state);
    case Handler::Search:
      co_return search_page(state);
    case Handler::Manage:
      co_return manage_page(state, head.raw_query);
    case Handler::Item:
      co_return item_page(state);
    case Handler::Trash:
      co_return trash_page(state);
    case Handler::Settings:
      co_return settings_page(state);
    case Handler::AppJs:
      co_return serve_app_js();
    case Handler::AppCss:
      co_return serve_app_css();
    case Handler::File: {
      QueryParams query = parse_query(head.raw_query);
      std::optional<std::string> range;
      // The lambda captures by reference and runs on the blocking pool; range lives in this
      // coroutine frame until the co_await resumes.
      if (auto r = head.header("Range")) range = std::string(*r);
      FileResponse fr = co_await run_blocking([&] {
        return file_handler(state, query, range ? std::optional<std::string_view>(*range) : std::nullopt);
      });
      if (auto* a = std::get_if<HttpAnswer>(&fr)) co_return std::move(*a);
      co_return std::move(std::get<FileAnswer>(fr));
    }
    case Handler::Api:
      co_return co_await api_handler(info.state, head, body);
  }
  // Reached only if the enum holds a value with no case above.
  co_return plain(404, "");
}

std::shared_ptr<ServerInfo> make_server_info(const Config& config, std::shared_ptr<AppState> state) {
  auto info = std::make_shared<ServerInfo>();
  info->check_host = is_loopback_host(config.host);
  std::string port = ":" + std::to_string(config.port);
  info->allowed_hosts = {config.host + port, "127.0.0.1" + port, "localhost" + port, "[::1]" + port};
  // An IPv6 literal such as "::1" also gets its bracketed form, "[::1]:8080".
  if (config.host.find(':') != std::string::npos)
    info->allowed_hosts.push_back("[" + config.host + "]" + port);
  // On port 80 the bare names are allowed too, since a Host header may leave out the default port.
  if (config.port == 80)
    for (std::string h :
         {config.host, std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]")})
      info->allowed_hosts.push_back(h);
  if (!info->check_host) {
    info->own_names = {"localhost", ascii_lowered(config.host)};
    char name[256] = {};
    // Passing one byte less than the buffer leaves the last zero in place, so the name stays
    // terminated even if gethostname truncates it.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
      info->own_names.push_back(ascii_lowered(name));
      info->own_names.push_back(ascii_lowered(name) + ".local");
    }
  }
  info->state = std::move(state);
  return info;
}

// The first header whose name matches, ignoring case, is returned.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace bc
