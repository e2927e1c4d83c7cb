/*
 * Loads, checks and writes the program's settings file. config_deserialize starts from
 * default_config and streams the text through ConfigReader, a SAX handler that writes each known
 * top-level member straight into the Config, rejects wrong types, out-of-range integers and
 * repeated keys with a message naming the expected type, and skips unknown members. load_config
 * never fails: an unreadable or invalid file falls back to the defaults, then blank storage, model
 * and host and a zero port are repaired and empty keys are filled from the environment.
 * save_config renders the fields one per line in the enum's order and writes the file with mode
 * 0600.
 */
#include "config/config.hpp"

#include <array>
#include <bitset>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "text/json.hpp"
#include "text/unicode.hpp"

namespace fs = std::filesystem;

namespace bc {
namespace {

constexpr std::string_view DEFAULT_MODEL = "claude-sonnet-5-5";
constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
constexpr std::uint16_t DEFAULT_PORT = 8765;
constexpr std::string_view DEFAULT_PUSH_URL =
    "https://tools.wrenfield.net/wrenfield_tools/bramblecove/api.php";
constexpr std::string_view config_expecting = "struct Config";

// The members of config.json, in their fixed order.
enum Field : std::size_t {
  STORAGE,
  ANTHROPIC_KEY,
  ANTHROPIC_MODEL,
  DEEPGRAM_KEY,
  OPENAI_KEY,
  SCREENSHOT_WIDTH,
  SCREENSHOT_FULL_PAGE,
  PAGE_WAIT_MS,
  WEB_PUSH_URL,
  WEB_PUSH_TOKEN,
  HOST,
  PORT,
  OPEN_BROWSER,
  BROWSER_PATH,
  FIELD_COUNT
};

// Entry i is the JSON key of Field i; key() matches member names against this table by exact,
// case-sensitive comparison.
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {"storage",
                                                                   "anthropic_key",
                                                                   "anthropic_model",
                                                                   "deepgram_key",
                                                                   "openai_key",
                                                                   "screenshot_width",
                                                                   "screenshot_full_page",
                                                                   "page_wait_ms",
                                                                   "web_push_url",
                                                                   "web_push_token",
                                                                   "host",
                                                                   "port",
                                                                   "open_browser",
                                                                   "browser_path"};

// Returns the Config member that a string value of field f goes to, or nullptr for the number and
// boolean fields, which string() then reports as a type error.
std::string* text_field(Config& c, Field f) {
  switch (f) {
    case STORAGE:
      return &c.storage;
    case ANTHROPIC_KEY:
      return &c.anthropic_key;
    case ANTHROPIC_MODEL:
      return &c.anthropic_model;
    case DEEPGRAM_KEY:
      return &c.deepgram_key;
    case OPENAI_KEY:
      return &c.openai_key;
    case WEB_PUSH_URL:
      return &c.web_push_url;
    case WEB_PUSH_TOKEN:
      return &c.web_push_token;
    case HOST:
      return &c.host;
    case BROWSER_PATH:
      return &c.browser_path;
    default:
      return nullptr;
  }
}

// Returns the member for the two boolean fields only; a boolean given for any other known field is
// a type error.
bool* bool_field(Config& c, Field f) {
  if (f == SCREENSHOT_FULL_PAGE) return &c.screenshot_full_page;
  if (f == OPEN_BROWSER) return &c.open_browser;
  return nullptr;
}

// Reads config.json's one object straight into a Config, so that duplicate members and
// the exact number forms can be told apart (a DOM would have kept one of two duplicates
// and turned 1280.0 into 1280).
class ConfigReader final : public nlohmann::json_sax<Json> {
 public:
  // out_ is written in place as values arrive, so after a failed parse it may already hold some
  // fields; config_deserialize discards it then.
  explicit ConfigReader(Config& out) : out_(out) {}

  // Holds the first failure's message, since fail_with never replaces one that is already set.
  const std::optional<std::string>& error() const { return error_; }

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override {
    // A bare scalar as the whole document is rejected with the expectation "struct Config".
    if (depth_ == 0) return invalid("boolean");
    // Values under unknown keys or inside nested containers are skipped.
    if (!target()) return true;
    if (bool* b = bool_field(out_, *current_)) {
      *b = v;
      return done();
    }
    return invalid("boolean");
  }
  // Only numbers written with a minus sign come here.
  bool number_integer(number_integer_t) override { return scalar("negative integer"); }
  // Each integer field has its own upper bound, checked before narrowing: port 70000 exceeds 65535
  // and fails as out of range instead of wrapping to 4464.
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 0) return invalid("integer");
    if (!target()) return true;
    std::uint64_t max;
    switch (*current_) {
      case SCREENSHOT_WIDTH:
        max = std::numeric_limits<std::uint32_t>::max();
        break;
      case PAGE_WAIT_MS:
        max = std::numeric_limits<std::uint64_t>::max();
        break;
      case PORT:
        max = std::numeric_limits<std::uint16_t>::max();
        break;
      default:
        return invalid("integer");
    }
    if (v > max) return fail_with("invalid value: integer `" + std::to_string(v) + "` out of range");
    if (*current_ == SCREENSHOT_WIDTH)
      out_.screenshot_width = static_cast<std::uint32_t>(v);
    else if (*current_ == PAGE_WAIT_MS)
      out_.page_wait_ms = v;
    else
      out_.port = static_cast<std::uint16_t>(v);
    return done();
  }
  // A number with a fraction or exponent, such as 1280.0, is a type error even for an integer
  // field.
  bool number_float(number_float_t, const string_t&) override { return scalar("floating point"); }
  bool string(string_t& v) override {
    if (depth_ == 0) return invalid("string");
    if (!target()) return true;
    if (std::string* s = text_field(out_, *current_)) {
      *s = std::move(v);
      return done();
    }
    return invalid("string");
  }
  bool binary(binary_t&) override { return scalar("bytes"); }

  // The outermost object only opens depth 1; an object given as a known field's value is a type
  // error, while one under an unknown key or deeper is walked through and ignored.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && current_) return invalid("map");
    ++depth_;
    return true;
  }
  // Only top-level keys are matched, and current_ is cleared first so that an unknown key leaves
  // no field to set. A second occurrence of a known key fails even when the first value was valid,
  // for example two "port" members.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_.reset();
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
      if (k == FIELD_NAMES[i]) {
        if (seen_.test(i)) return fail_with("duplicate field `" + k + "`");
        seen_.set(i);
        current_ = static_cast<Field>(i);
        break;
      }
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // An array as the whole document or as a known field's value is rejected; anywhere else it is
  // entered and ignored like an object.
  bool start_array(std::size_t) override {
    if (depth_ == 0) return invalid("sequence");
    if (depth_ == 1 && current_) return invalid("sequence");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Syntax errors keep the library's message plus the byte offset; returning false stops the
  // parse.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    return fail_with(std::string(e.what()) + " at byte " + std::to_string(position));
  }

 private:
  // True when the value being read sets a field: a member of a known key at depth 1.
  bool target() const { return depth_ == 1 && current_.has_value(); }
  // Clears the field once its value is stored, so that the next value needs a new key to select a
  // field.
  bool done() {
    current_.reset();
    return true;
  }
  // null, negative integers, floats and binary values fit no field: they are rejected at the top
  // level or for a known key, and skipped otherwise.
  bool scalar(const char* what) {
    if (depth_ == 0) return invalid(what);
    if (!target()) return true;
    return invalid(what);
  }
  bool invalid(const char* what) {
    // Names the current field's expected type, or the whole struct when there is no field, as at
    // the top level.
    std::string expected = depth_ == 0 || !current_ ? std::string(config_expecting) : expected_of(*current_);
    return fail_with(std::string("invalid type: ") + what + ", expected " + expected);
  }
  static std::string expected_of(Field f) {
    switch (f) {
      case SCREENSHOT_WIDTH:
        return "u32";
      case PAGE_WAIT_MS:
        return "u64";
      case PORT:
        return "u16";
      case SCREENSHOT_FULL_PAGE:
      case OPEN_BROWSER:
        return "a boolean";
      default:
        return "a string";
    }
  }
  bool fail_with(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  Config& out_;
  // 0 before the outer object opens, 1 inside it where members are matched, and higher inside
  // nested containers.
  int depth_ = 0;
  std::optional<Field> current_;
  // Bit i is set once key FIELD_NAMES[i] has been read, which is how duplicates are found.
  std::bitset<FIELD_COUNT> seen_;
  std::optional<std::string> error_;
};

// config.json's members are written one by one, in order, as "  "key": value".
void write_key(std::string& out, std::string_view key) {
  // out starts as "{\n", two characters, so a comma and a newline go before every member except
  // the first.
  if (out.size() > 2) out += ",\n";
  out += "  ";
  out += dump_compact(Json(std::string(key)));
  out += ": ";
}

void write_text_field(std::string& out, std::string_view key, const std::string& value) {
  write_key(out, key);
  out += dump_compact(Json(value));
}

void write_bool_field(std::string& out, std::string_view key, bool value) {
  write_key(out, key);
  out += value ? "true" : "false";
}

void write_screenshot_width_field(std::string& out, std::uint32_t value) {
  write_key(out, "screenshot_width");
  out += std::to_string(value);
}

void write_page_wait_ms_field(std::string& out, std::uint64_t value) {
  write_key(out, "page_wait_ms");
  out += std::to_string(value);
}

void write_port_field(std::string& out, std::uint16_t value) {
  write_key(out, "port");
  out += std::to_string(value);
}

// The members are written by hand in the enum's order, which gives the file a fixed layout; text
// values go through the JSON serializer so that quotes and control characters are escaped.
std::string render(const Config& c) {
  std::string out = "{\n";
  write_text_field(out, "storage", c.storage);
  write_text_field(out, "anthropic_key", c.anthropic_key);
  write_text_field(out, "anthropic_model", c.anthropic_model);
  write_text_field(out, "deepgram_key", c.deepgram_key);
  write_text_field(out, "openai_key", c.openai_key);
  write_screenshot_width_field(out, c.screenshot_width);
  write_bool_field(out, "screenshot_full_page", c.screenshot_full_page);
  write_page_wait_ms_field(out, c.page_wait_ms);
  write_text_field(out, "web_push_url", c.web_push_url);
  write_text_field(out, "web_push_token", c.web_push_token);
  write_text_field(out, "host", c.host);
  write_port_field(out, c.port);
  write_bool_field(out, "open_browser", c.open_browser);
  write_text_field(out, "browser_path", c.browser_path);
  out += "\n}";
  return out;
}

bool is_blank(std::string_view s) { return trim_view(s).empty(); }

// A value from the file always wins; the environment only fills a key that was left empty.
void fill_from_env(std::string& setting, const char* name) {
  if (!setting.empty()) return;
  EnvValue v = env_lookup(name);
  if (v.present()) setting = v.value;
}

}  // namespace

// Falls back to the working directory "." when the executable's folder is unknown or empty.
fs::path exe_dir_or_dot() {
  auto d = exe_dir();
  if (!d || d->empty()) return fs::path(".");
  return *d;
}

fs::path default_storage_dir() {
  auto docs = documents_dir();
  return (docs ? *docs : exe_dir_or_dot()) / "Bramblecove";
}

// A config.json beside the executable takes precedence; otherwise the per-user roaming folder is
// used, or the executable's folder when that folder is unknown. The path returned need not exist.
fs::path config_path() {
  fs::path beside = exe_dir_or_dot() / "config.json";
  std::error_code ec;
  if (fs::is_regular_file(beside, ec)) return beside;
  auto roaming = roaming_appdata_dir();
  return (roaming ? *roaming : exe_dir_or_dot()) / "Bramblecove" / "config.json";
}

Config default_config() {
  Config c;
  c.storage = lossy_utf8(default_storage_dir().string());
  c.anthropic_model = std::string(DEFAULT_MODEL);
  c.web_push_url = std::string(DEFAULT_PUSH_URL);
  c.host = std::string(DEFAULT_HOST);
  return c;
}

// Text over the JSON size cap, nested deeper than the depth cap, or holding a NUL byte is rejected
// before parsing with one generic message. Members absent from the text keep default_config's
// values.
Result<Config> config_deserialize(std::string_view text) {
  Config c = default_config();
  ConfigReader reader(c);
  // A NUL byte would end the text for nlohmann, as for parse_json.
  if (text.size() > JsonLimits{}.max_bytes || !json_depth_within(text, JsonLimits{}.max_depth) ||
      text.find('\0') != std::string_view::npos)
    return fail("invalid config.json");
  bool ok = false;
  try {
    // Strict mode, the last argument, requires the whole text to be one value, so anything after
    // it is a parse error; exceptions from the library become the error text.
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The generic message covers a parse that stopped without any message from the handler.
  if (!ok) return fail(reader.error().value_or("invalid config.json"));
  return c;
}

// Read errors and invalid text both give the defaults, and the repairs below run in either case.
Config load_config(const fs::path& path) {
  Config c;
  auto bytes = read_file(path, JsonLimits{}.max_bytes);
  if (bytes) {
    std::string text = lossy_utf8(*bytes);
    // The bytes are made valid UTF-8 and a leading byte order mark is dropped before parsing.
    auto parsed = config_deserialize(skip_bom(text));
    c = parsed ? std::move(*parsed) : default_config();
  } else {
    c = default_config();
  }
  if (is_blank(c.storage)) c.storage = lossy_utf8(default_storage_dir().string());
  if (is_blank(c.anthropic_model)) c.anthropic_model = std::string(DEFAULT_MODEL);
  // A port of 0 from the file means the default port.
  if (c.port == 0) c.port = DEFAULT_PORT;
  if (is_blank(c.host)) c.host = std::string(DEFAULT_HOST);
  fill_from_env(c.anthropic_key, "ANTHROPIC_API_KEY");
  fill_from_env(c.deepgram_key, "DEEPGRAM_API_KEY");
  fill_from_env(c.openai_key, "OPENAI_API_KEY");
  return c;
}

// The parent folder is created durably first; the file, which holds the API keys, is written with
// mode 0600.
Result<void> save_config(const fs::path& path, const Config& config) {
  if (path.has_parent_path())
    if (auto made = make_dirs_durable(path.parent_path()); !made) return made;
  return write_file(path, render(config), 0600);
}

Config clone_config(const Config& config) { return config; }

}  // namespace bc
