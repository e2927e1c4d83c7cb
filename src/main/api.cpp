/*
 * Builds the JSON replies that carry the "ok" member and parses request inputs. Query strings go
 * into a map, POST bodies into packed FormFields, typed lists into pieces and tags, and decimal
 * text into numbers. each_urlencoded is the single decoder behind parse_urlencoded, parse_query
 * (last value wins) and parse_form (every pair kept). Every form lookup goes through first_field,
 * so the first of a repeated name wins everywhere but form_values.
 */
#include "main/api.hpp"

#include <algorithm>
#include <limits>

#include "platform/ascii.hpp"
#include "text/unicode.hpp"

namespace bc {

// Linear search over the fixed list of names.
bool is_post_only_action(std::string_view name) {
  return std::find(POST_ONLY_ACTIONS.begin(), POST_ONLY_ACTIONS.end(), name) != POST_ONLY_ACTIONS.end();
}

namespace {

ApiReply json_text_answer(unsigned status, std::string body) {
  ApiReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

ApiReply json_answer(unsigned status, const Json& body) { return json_text_answer(status, dump_compact(body)); }

}  // namespace

ApiReply api_ok(Json result) {
  // A non-object result is sent unchanged, with no "ok".
  if (result.is_object()) json_set(result, "ok", true);
  return json_answer(200, result);
}

ApiReply api_ok_members(std::string_view members) {
  std::string body;
  // 12 covers the '{' and the 11 bytes of ",\"ok\":true}".
  body.reserve(members.size() + 12);
  body += '{';
  body += members;
  // Example: `"id":3` gives {"id":3,"ok":true}; empty members give {"ok":true}.
  body += members.empty() ? "\"ok\":true}" : ",\"ok\":true}";
  return json_text_answer(200, std::move(body));
}

ApiReply api_error(std::string_view message, unsigned status) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = std::string(message);
  return json_answer(status, body);
}

ApiReply api_error_owned(std::string message, unsigned status) { return api_error(message, status); }

ApiReply api_error_text(Error error, unsigned status) {
  return api_error(error_text(std::move(error)), status);
}

std::string error_text(Error error) { return std::move(error.message); }

// The map's key type is std::string, so the name is copied for the lookup.
std::string query_param(const QueryParams& query, std::string_view name) {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

FormFields::FormFields(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) emplace_back(name, value);
}

// Name and value are always pushed together, which is what size() and the iterator's two-step walk
// rely on.
void FormFields::emplace_back(std::string_view name, std::string_view value) {
  packed_.push_back(name);
  packed_.push_back(value);
}

FormFields::const_iterator::const_iterator(PackedTexts::const_iterator name, PackedTexts::const_iterator end)
    : name_(name), end_(end) {
  load();
}

// At the end `field_` is left as it was and must not be read.
void FormFields::const_iterator::load() {
  if (name_ == end_) return;
  auto value = name_;
  ++value;
  field_ = Field(*name_, *value);
}

// Steps past one name and one value.
FormFields::const_iterator& FormFields::const_iterator::operator++() {
  ++name_;
  ++name_;
  load();
  return *this;
}

namespace {

// Views point into `fields`.
std::optional<std::string_view> first_field(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

std::string form_text(const FormFields& fields, std::string_view name) {
  const std::optional<std::string_view> v = first_field(fields, name);
  return v ? trim(*v) : std::string();
}

std::string form_value(const FormFields& fields, std::string_view name) {
  const std::optional<std::string_view> v = first_field(fields, name);
  return v ? std::string(*v) : std::string();
}

std::string_view form_view(const FormFields& fields, std::string_view name) {
  return first_field(fields, name).value_or(std::string_view());
}

bool form_has(const FormFields& fields, std::string_view name) {
  return first_field(fields, name).has_value();
}

// A present but empty field ("flag=") is false.
bool form_flag(const FormFields& fields, std::string_view name) {
  const std::optional<std::string_view> v = first_field(fields, name);
  if (!v) return true;
  return *v == "1" || *v == "on" || *v == "yes" || *v == "true";
}

std::vector<std::string> form_values(const FormFields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (k == name) out.emplace_back(v);
  return out;
}

std::vector<std::string_view> list_pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // `<=` gives the text after the last separator its own piece. `pos = end + 1` then passes the
  // size and ends the loop. Example: "a, ,b," with ",\n" gives "a" and "b", and "" gives nothing.
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of(separators, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim_view(text.substr(pos, end - pos));
    if (!piece.empty()) out.push_back(piece);
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> parse_tags(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : list_pieces(text, ",\n")) {
    std::string tag = to_lower(piece);
    // Repeats are found after lower-casing: "Tag, tag\nOther" gives "tag", "other".
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  }
  return out;
}

namespace {

// Decodes into `out` (its old content dropped), which keeps its buffer from pair to pair.
void form_decode(std::string_view s, std::string& out) {
  out.clear();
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
  // Decoded bytes may form invalid UTF-8, for example from "%FF".
  if (!is_valid_utf8(out)) out = lossy_utf8(out);
}

// Calls `on_pair(name, value)` for every pair in order; the views last until the next call.
template <class OnPair>
void each_urlencoded(std::string_view text, OnPair&& on_pair) {
  // Both buffers are reused for every pair, which is why the views die at the next call.
  std::string name, value;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('&', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty()) {
      // A piece without '=' has an empty value; "=x" has an empty name.
      std::size_t eq = piece.find('=');
      form_decode(piece.substr(0, eq), name);
      form_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), value);
      on_pair(std::string_view(name), std::string_view(value));
    }
    pos = end + 1;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  each_urlencoded(text,
                  [&](std::string_view name, std::string_view value) { out.emplace_back(name, value); });
  return out;
}

QueryParams parse_query(std::string_view raw_query) {
  QueryParams q;
  each_urlencoded(raw_query, [&](std::string_view name, std::string_view value) {
    // A repeated name replaces the earlier value.
    q.insert_or_assign(std::string(name), std::string(value));
  });
  return q;
}

FormFields parse_form(std::string_view body) {
  FormFields fields;
  // Decoding never makes a piece longer, so the packed pairs take at most 1.5 times the
  // body (a lone "a&" packs into three bytes) unless invalid UTF-8 grows into U+FFFD.
  // Reserved pages that are never written cost no memory.
  fields.reserve(body.size() + body.size() / 2 + 16);
  each_urlencoded(body,
                  [&](std::string_view name, std::string_view value) { fields.emplace_back(name, value); });
  return fields;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // "" and a lone "+" are refused; '-' fails the digit test.
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses when n * 10 + d would pass the maximum. Example: with 1844674407370955161 read so
    // far, a final 6 fails because (max - 6) / 10 is 1844674407370955160, while a final 5 still
    // fits.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace bc
