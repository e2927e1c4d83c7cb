#pragma once
// The six HTML pages and the two front-end assets.
//
// A page is assembled afresh on every request from the shared head, the page's body and
// the shared foot (all built into the program). Pages carry no archive data: the script
// loads it through /api.php. Every function here may run on any thread at the same time;
// the only shared state touched is the settings, copied under their read lock. None of
// them takes the capture mutex, so a page never waits for a capture.

#include <string>
#include <string_view>

#include "main/app_state.hpp"
#include "main/http_answer.hpp"

namespace bc {

// Fills the head or foot template: title, version, navigation (with `page_name`'s entry
// marked active), the storage folder line and the footer line. `storage_escaped` must
// already have "&", "<" and ">" escaped.
std::string page_frame(std::string_view tmpl, std::string_view title, std::string_view page_name,
                       std::string_view storage_escaped);

// 200, text/html, Cache-Control no-store, and the two headers that keep every other page
// (of any origin) from framing it: head + body + foot of the named page. `page_name`
// is one of index, search, manage, item, trash, settings; any other name gives index.
// `q` (already decoded) fills the body's search-field value, escaped for an attribute.
HttpAnswer render_page(const AppState& state, std::string_view page_name, std::string_view q = {});

HttpAnswer index_page(const AppState& state);
HttpAnswer search_page(const AppState& state);
HttpAnswer item_page(const AppState& state);
HttpAnswer trash_page(const AppState& state);
HttpAnswer settings_page(const AppState& state);

// `raw_query` is the request target's raw query string: the text after "?" (without the
// "?" and without any "#fragment"), still percent-encoded, possibly empty. The value of
// its parameter q is percent-decoded ("+" counts as a space); when q is given twice the
// later one wins; absent, it is empty.
HttpAnswer manage_page(const AppState& state, std::string_view raw_query);

// The front-end script and style sheet: 200 with their Content-Type and no other header.
HttpAnswer serve_app_js();
HttpAnswer serve_app_css();

}  // namespace bc
