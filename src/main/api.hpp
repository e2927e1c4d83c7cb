#pragma once
// The inputs of one /api.php action and the reply convention shared by every action.
//
// Everything here is plain data and pure functions: any thread, no locks, no I/O.

#include <array>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/http_answer.hpp"
#include "platform/error.hpp"
#include "config/config.hpp"
#include "store/item_store.hpp"
#include "text/json.hpp"
#include "text/packed_texts.hpp"

namespace bc {

// The URL's query parameters: name -> value; a repeated name keeps its last value.
using QueryParams = std::map<std::string, std::string>;

// The text fields of a POST body in body order; repeated names are all kept. The pairs
// are packed into one buffer, each name and value behind its length, so a body of
// millions of tiny pairs costs about its own size and not two strings a pair.
class FormFields {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // Walks the pairs in order; the views point into the FormFields.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = const Field&;

    const_iterator() = default;
    reference operator*() const { return field_; }
    pointer operator->() const { return &field_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.name_ == b.name_; }

   private:
    friend class FormFields;
    const_iterator(PackedTexts::const_iterator name, PackedTexts::const_iterator end);
    void load();
    PackedTexts::const_iterator name_, end_;
    Field field_;
  };

  FormFields() = default;
  FormFields(std::initializer_list<Field> fields);

  void emplace_back(std::string_view name, std::string_view value);
  bool empty() const noexcept { return packed_.empty(); }
  std::size_t size() const noexcept { return packed_.size() / 2; }
  // Room for about `bytes` of packed pairs, so that filling does not copy the buffer.
  void reserve(std::size_t bytes) { packed_.reserve(bytes); }
  const_iterator begin() const { return const_iterator(packed_.begin(), packed_.end()); }
  const_iterator end() const { return const_iterator(packed_.end(), packed_.end()); }

 private:
  PackedTexts packed_;  // name, value, name, value, ...
};

// One file received from a multipart part named "file". The data is in `temp_path`
// (storage/.incoming/up-<pid>-<8 hex>); whoever handles the upload moves or deletes it.
struct UploadedFile {
  std::filesystem::path temp_path;
  std::string file_name;     // exactly as the client sent it (lossy UTF-8); may be empty
  std::string content_type;  // the part's Content-Type; empty when it had none
};

// What every action receives; owned by the request and dropped after the reply.
struct ApiRequest {
  bool is_post = false;
  QueryParams query;
  FormFields fields;                  // empty unless POST
  std::vector<UploadedFile> uploads;  // in part order
  Config config;                      // the request's own copy of the settings
  std::filesystem::path root;         // the storage folder: the item store's root
  ItemStore* store = nullptr;         // the application's (AppState::store); set for every action
};

// Every action except export answers a JSON object in this convention.
using ApiReply = HttpAnswer;

// The changing actions, refused with 405 for any method but POST.
inline constexpr std::array<std::string_view, 9> POST_ONLY_ACTIONS = {
    "capture", "upload", "text", "update", "rerun", "delete", "restore", "push", "settings_save"};

bool is_post_only_action(std::string_view name);

// 200 with `result` and "ok": true last (an existing "ok" keeps its place and becomes
// true). A value that is not an object is answered as it is.
ApiReply api_ok(Json result);
// api_ok of the object whose compact members (without "ok" and the braces) are `members`,
// for a reply made as text rather than as Json.
ApiReply api_ok_members(std::string_view members);
// {"ok": false, "error": message} with `status` (400, 404, 405 or 500).
ApiReply api_error(std::string_view message, unsigned status);
ApiReply api_error_owned(std::string message, unsigned status);
ApiReply api_error_text(Error error, unsigned status);

// The display text of an error.
std::string error_text(Error error);

// The value of `name`, untrimmed; "" when absent.
std::string query_param(const QueryParams& query, std::string_view name);
// The first field `name` trimmed of Unicode white space; "" when absent.
std::string form_text(const FormFields& fields, std::string_view name);
// The first field `name` unchanged; "" when absent.
std::string form_value(const FormFields& fields, std::string_view name);
// The same without a copy; the view lasts as long as `fields`.
std::string_view form_view(const FormFields& fields, std::string_view name);
bool form_has(const FormFields& fields, std::string_view name);
// True when the field is absent; else true only for exactly "1", "on", "yes", "true".
bool form_flag(const FormFields& fields, std::string_view name);
std::vector<std::string> form_values(const FormFields& fields, std::string_view name);

// The pieces of a typed list: `text` cut at every byte of `separators`, each piece trimmed
// of Unicode white space, empty pieces dropped. Views into `text`.
std::vector<std::string_view> list_pieces(std::string_view text, std::string_view separators);

// A typed list of tags or keywords (comma or line separated): each piece trimmed and
// lower-cased, empty pieces and repeats dropped, in order of first appearance.
std::vector<std::string> parse_tags(std::string_view text);

// application/x-www-form-urlencoded decoding as browsers do it: "+" is a space, percent
// escapes decoded (a bad escape stays as it is), invalid UTF-8 becomes U+FFFD, empty
// pieces between "&" skipped.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text);
QueryParams parse_query(std::string_view raw_query);
FormFields parse_form(std::string_view body);

// Decimal digits with an optional leading "+", nothing else, fitting in 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace bc
