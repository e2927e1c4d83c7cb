// The settings actions and stats: everything of the API that looks at the settings as a
// whole or at what this machine can do.

#include <mutex>

#include "capture/browser_search.hpp"
#include "main/api_actions.hpp"
#include "platform/owner_lock.hpp"
#include "store/facets.hpp"
#include "store/item_change.hpp"
#include "store/items.hpp"
#include "config/settings_view.hpp"
#include "config/tools.hpp"
#include "text/unicode.hpp"
#include "main/version.hpp"
#include "platform/platform_name.hpp"

namespace bc {

namespace {

// A value of only whitespace counts as unset, so a key made of spaces reports no AI and no
// transcription.
bool not_blank(std::string_view s) { return !trim_view(s).empty(); }

bool has_line_break_or_nul(std::string_view s) {
  // The length 3 is needed: a view built from the literal alone would stop at the NUL and never
  // search for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

Json config_reply(const Config& config) {
  Json r = Json::object();
  r["config"] = settings_view(config, find_browser(config.browser_path));
  return r;
}

}  // namespace

ApiReply action_stats(const ApiRequest& req) {
  const Config& c = req.config;
  auto browser = find_browser(c.browser_path);
  Json r = Json::object();
  r["stats"] = store_stats(*req.store, req.root);
  r["version"] = std::string(VERSION);
  r["ai"] = not_blank(c.anthropic_key);
  r["model"] = c.anthropic_model;
  // Deepgram wins when both keys are set: with Deepgram and OpenAI keys the reply says "Deepgram",
  // with only an OpenAI key it says "OpenAI".
  r["transcription"] = not_blank(c.deepgram_key) ? "Deepgram" : not_blank(c.openai_key) ? "OpenAI" : "none";
  if (!browser) {
    r["screenshots"] = "none: no Edge or Chrome found";
  } else {
    std::string name = browser->filename().string();
    // Only the executable's file name is shown, passed through lossy_utf8 so the JSON gets valid
    // UTF-8 whatever bytes the path holds.
    r["screenshots"] = "your browser (" + lossy_utf8(name) + ")";
  }
  r["upload_max"] = "4G";
  r["post_max"] = "4G";
  r["php"] = program_file_name("Bramblecove") + " " + std::string(VERSION);
  r["pdftotext"] = true;
  r["ffmpeg"] = find_tool("ffmpeg").has_value();
  r["web_push"] = not_blank(c.web_push_token);
  return api_ok(std::move(r));
}

ApiReply action_settings_get(const ApiRequest& req) { return api_ok(config_reply(req.config)); }

ApiReply action_settings_save(AppState& state, const ApiRequest& req) {
  const FormFields& f = req.fields;
  // The save lock is taken before the live settings are read and kept until return, so the read,
  // the file write and the swap form one step against other saves.
  const AppState::SettingsSave held = state.begin_settings_save();
  Config next = state.config();

  // A recognized clear empties that one secret and ignores every other field; any other value,
  // empty included, goes on to a normal save.
  std::string clear = form_value(f, "clear");
  if (clear == "anthropic_key")
    next.anthropic_key.clear();
  else if (clear == "deepgram_key")
    next.deepgram_key.clear();
  else if (clear == "openai_key")
    next.openai_key.clear();
  else if (clear == "web_push_token")
    next.web_push_token.clear();
  else {
    // A key goes into a request header, where a line break would start headers of its
    // own; a NUL cuts a path short and names another file.
    const struct {
      std::string_view field;
      std::string_view label;
      bool header;
    } checked[] = {
        {"anthropic_key", "The Anthropic key", true}, {"deepgram_key", "The Deepgram key", true},
        {"openai_key", "The OpenAI key", true},       {"web_push_token", "The push token", true},
        {"storage", "The storage folder", false},     {"browser_path", "The browser path", false},
    };
    // Every checked field is tested before anything in `next` changes, so one bad value rejects
    // the whole request.
    for (const auto& c : checked) {
      const std::string v = form_text(f, c.field);
      if (c.header && has_line_break_or_nul(v))
        return api_error_owned(
            std::string(c.label) + " holds a line break or NUL character; nothing was saved.", 400);
      if (!c.header && v.find('\0') != std::string::npos)
        return api_error_owned(std::string(c.label) + " holds a NUL character; nothing was saved.", 400);
    }

    // An empty or absent field keeps the old value, so a blank key field never erases a stored
    // key; only clear does.
    auto set_if_given = [&](std::string_view field, std::string& member) {
      std::string v = form_text(f, field);
      if (!v.empty()) member = std::move(v);
    };
    set_if_given("storage", next.storage);
    set_if_given("anthropic_model", next.anthropic_model);
    set_if_given("web_push_url", next.web_push_url);
    // Unlike set_if_given, a browser_path that is present but empty replaces the stored one.
    if (form_has(f, "browser_path")) next.browser_path = form_text(f, "browser_path");
    // Out-of-range or unparsable widths are ignored without an error: 5000 or "wide" keeps the old
    // width, while 1280 is taken.
    if (auto w = parse_decimal_u64(form_text(f, "screenshot_width")); w && *w >= 320 && *w <= 4000)
      next.screenshot_width = static_cast<std::uint32_t>(*w);
    if (auto ms = parse_decimal_u64(form_text(f, "page_wait_ms")); ms && *ms <= 60000)
      next.page_wait_ms = *ms;
    if (form_has(f, "screenshot_full_page")) next.screenshot_full_page = form_flag(f, "screenshot_full_page");
    set_if_given("anthropic_key", next.anthropic_key);
    set_if_given("deepgram_key", next.deepgram_key);
    set_if_given("openai_key", next.openai_key);
    set_if_given("web_push_token", next.web_push_token);
  }

  // What an earlier save could not remove (a disk that failed for a moment); no other save
  // runs meanwhile.
  (void)remove_own_writer_files(state.config_path().parent_path());
  // The file is written before the swap, so on failure the live settings stay as they were.
  if (auto saved = save_config(state.config_path(), next); !saved)
    return api_error_owned(
        "Could not save settings to " + state.config_path().string() + ": " + error_text(saved.error()), 500);
  items_dir(next.storage);
  // state.config() still returns the settings this save started from, because the save lock blocks
  // any other replacement.
  if (next.storage != state.config().storage) {
    // A storage folder taken up again gets the start's repair first.
    const StoreLock store_held = state.store().lock();
    (void)repair_changes(store_held, next.storage);
  }
  // A clone goes in so that `next` stays intact for the reply built from it below.
  state.replace_settings(held, clone_config(next));
  return api_ok(config_reply(next));
}

}  // namespace bc
