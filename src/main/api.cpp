#include "main/api.hpp"

#include <algorithm>
#include <limits>

#include "store/unicode.hpp"

namespace bc {

bool is_post_only_action(std::string_view name) {
  return std::find(POST_ONLY_ACTIONS.begin(), POST_ONLY_ACTIONS.end(), name) !=
         POST_ONLY_ACTIONS.end();
}

namespace {

ApiReply json_answer(unsigned status, const Json& body) {
  ApiReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = dump_compact(body);
  return reply;
}

}  // namespace

ApiReply api_ok(Json result) {
  if (result.is_object()) json_set(result, "ok", true);
  return json_answer(200, result);
}

ApiReply api_error(std::string_view message, unsigned status) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = std::string(message);
  return json_answer(status, body);
}

ApiReply api_error_owned(std::string message, unsigned status) {
  return api_error(message, status);
}

ApiReply api_error_text(Error error, unsigned status) {
  return api_error(error_text(std::move(error)), status);
}

std::string error_text(Error error) { return std::move(error.message); }

std::string push_not_json_error(std::uint16_t status) {
  return "The server answered HTTP " + std::to_string(status) +
         " with something that is not JSON.";
}

std::string query_param(const QueryParams& query, std::string_view name) {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

namespace {

const std::string* first_field(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

std::string form_text(const FormFields& fields, std::string_view name) {
  const std::string* v = first_field(fields, name);
  return v ? trim(*v) : std::string();
}

std::string form_value(const FormFields& fields, std::string_view name) {
  const std::string* v = first_field(fields, name);
  return v ? *v : std::string();
}

bool form_has(const FormFields& fields, std::string_view name) {
  return first_field(fields, name) != nullptr;
}

bool form_flag(const FormFields& fields, std::string_view name) {
  const std::string* v = first_field(fields, name);
  if (!v) return true;
  return *v == "1" || *v == "on" || *v == "yes" || *v == "true";
}

std::vector<std::string> form_values(const FormFields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (k == name) out.push_back(v);
  return out;
}

std::vector<std::string> parse_tags(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of(",\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = to_lower(trim_view(text.substr(pos, end - pos)));
    if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end())
      out.push_back(std::move(piece));
    pos = end + 1;
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return lossy_utf8(out);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('&', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(form_decode(name), form_decode(value));
    }
    pos = end + 1;
  }
  return out;
}

QueryParams parse_query(std::string_view raw_query) {
  QueryParams q;
  for (auto& [k, v] : parse_urlencoded(raw_query)) q[std::move(k)] = std::move(v);
  return q;
}

FormFields parse_form(std::string_view body) { return parse_urlencoded(body); }

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace bc
