// The reading, editing and settings actions of /api.php and the frame around them,
// against the real program and an archive prepared through the item store.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

#include "support/save_item.hpp"
#include "api/program_fixture.hpp"
#include "platform/fs.hpp"
#include "store/items.hpp"
#include "text/json.hpp"

namespace bc::test {
namespace {

// An item created on 2024-01-<day> at 12:00, with a known id.
std::string add_item(const fs::path& root, int day, int n, std::string_view title,
                     std::string_view type = "text", std::optional<std::string> content = std::nullopt) {
  // The day takes two decimal digits and n six hex digits, so n 255 gives an id ending "-0000ff".
  // Ids differ for every n below 2^24.
  char id[32];
  std::snprintf(id, sizeof id, "202401%02d-120000-%06x", day, n);
  char created[40];
  // The seconds are n modulo 60, so n 61 and n 1 share a creation time when they have the same
  // day.
  std::snprintf(created, sizeof created, "2024-01-%02dT12:00:%02d+00:00", day, n % 60);
  Json meta = new_item_meta(type, title, "");
  meta["id"] = id;
  meta["created"] = created;
  // Every item gets the same tag, category and person, which the facet and update tests count on.
  meta["tags"] = Json::array({"news"});
  meta["category"] = "Council";
  meta["entities"]["people"] = Json::array({"Ada Lovelace"});
  ItemStore store;  // the test's own: the program under test has its own
  // EXPECT rather than ASSERT, so a failed save is reported and the id is still returned.
  EXPECT_TRUE(test::save_item(store, root, meta));
  if (content) {
    auto dir = item_dir(root, id, true);
    EXPECT_TRUE(write_file(*dir / "content.txt", *content));
  }
  return id;
}

// Reports any status other than want_status together with the body, and parses the body as JSON
// either way.
Json get_json(const Program& p, const std::string& target, int want_status = 200) {
  auto r = http_get(p.port, target);
  EXPECT_EQ(r.status, want_status) << target << ": " << r.body;
  return r.json();
}

// Besides the status, every form reply must declare JSON.
Json post_json(const Program& p, const std::vector<std::pair<std::string, std::string>>& fields,
               int want_status = 200, std::string_view target = "/api.php") {
  auto r = http_post(p.port, target, form_body(fields));
  EXPECT_EQ(r.status, want_status) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  return r.json();
}

class Api : public ::testing::Test {
 protected:
  // Each test starts its own program; ASSERT_TRUE stops the test if it did not start.
  void SetUp() override {
    p = Program::start();
    ASSERT_TRUE(p);
  }
  std::unique_ptr<Program> p;
};

TEST_F(Api, FrameChoosesActionsAndChecksPost) {
  std::string id = add_item(p->storage, 1, 1, "Keep me");
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // Action names match exactly, a missing action is unknown, and an empty action in the query wins
  // over the form's. Actions that change things refuse GET even when given all their arguments.
  const Case cases[] = {
      {"GET", "/api.php?action=delete&confirm=1&id=" + id, "", 405, "This action needs POST."},
      {"GET", "/api.php?action=settings_save&storage=/tmp/x", "", 405, "This action needs POST."},
      {"GET", "/api.php?action=Stats", "", 404, "Unknown action."},
      {"GET", "/api.php", "", 404, "Unknown action."},
      {"POST", "/api.php?action=", "action=stats", 404, "Unknown action."},
      {"GET", "/api.php?action=capture", "", 405, "This action needs POST."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = c.method == "GET" ? http_get(p->port, c.target) : http_post(p->port, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // The whole body is compared, so error replies carry exactly these two members in this order.
    EXPECT_EQ(r.body, dump_compact(Json{{"ok", false}, {"error", c.error}}));
  }
  // The GET delete with confirm=1 must not have run.
  EXPECT_TRUE(fs::exists(p->storage / "items" / id)) << "a GET delete trashed the item";

  // The form's action is used when the query has none; a POST list reads the query only.
  auto j = post_json(*p, {{"action", "list"}, {"per", "1"}});
  // per in the form is ignored, leaving the default of 50.
  EXPECT_EQ(j["per"], 50);
  auto r = http_post(p->port, "/api.php?action=list&per=1", "per=7");
  EXPECT_EQ(r.json()["per"], 1);
  // A repeated query parameter takes its last value.
  EXPECT_EQ(http_get(p->port, "/api.php?action=list&per=5&per=7").json()["per"], 7);

  // A form body over 64 MiB is refused before any action runs.
  std::string big = "action=list&x=" + std::string(64 * 1024 * 1024 - 14 + 1, 'a');
  auto too_big = http_post(p->port, "/api.php", big);
  EXPECT_EQ(too_big.status, 400);
  // rfind at position 0 tests that the error starts with this text.
  EXPECT_EQ(too_big.json().value("error", "").rfind("The request could not be read: ", 0), 0u)
      << too_big.body;
}

TEST_F(Api, GetAndExport) {
  // The title and text hold non-ASCII UTF-8, to check that it passes through unchanged.
  std::string id =
      add_item(p->storage, 2, 1, "Budget \xE2\x80\x94 2024", "text", std::string("caf\xC3\xA9 text"));
  std::string bare = add_item(p->storage, 2, 2, "No text");

  auto j = get_json(*p, "/api.php?action=get&id=" + id);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["item"]["id"], id);
  // The text is included only when the text parameter is non-empty.
  EXPECT_FALSE(j["item"].contains("text"));
  EXPECT_FALSE(get_json(*p, "/api.php?action=get&text=&id=" + id)["item"].contains("text"));
  EXPECT_EQ(get_json(*p, "/api.php?action=get&text=1&id=" + id)["item"]["text"], "caf\xC3\xA9 text");
  // An item with no content file reads as empty text.
  EXPECT_EQ(get_json(*p, "/api.php?action=get&text=1&id=" + bare)["item"]["text"], "");
  // Each bad id is refused the same way: not an id, a relative path, a non-hex last part, and a
  // well-formed id with no item.
  for (std::string bad : {"nope", "../x", "20240102-120000-00000g", "20240101-120000-ffffff"}) {
    auto e = get_json(*p, "/api.php?action=get&id=" + url_encode(bad), 404);
    EXPECT_EQ(e.value("error", ""), "Item not found.") << bad;
  }

  auto r = http_get(p->port, "/api.php?action=export&id=" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"bramblecove-" + id + ".json\"");
  auto exported = r.json();
  // An export is the item itself, with no ok member, id first and text last.
  EXPECT_FALSE(exported.contains("ok"));
  EXPECT_EQ(exported.items().begin().key(), "id");
  EXPECT_EQ((--exported.end()).key(), "text");
  EXPECT_EQ(exported["text"], "caf\xC3\xA9 text");
  EXPECT_NE(r.body.find("\n  \"id\": "), std::string::npos) << "not two-space pretty JSON";
  EXPECT_NE(r.body.find("\xE2\x80\x94"), std::string::npos) << "non-ASCII must stay as it is";
  EXPECT_EQ(http_get(p->port, "/api.php?action=export&id=nope").json().value("error", ""), "Item not found.");
}

TEST_F(Api, ListPagingAndOrder) {
  // 120 items spread over 28 days with distinct ids. The titles sort as their numbers, 1000 to
  // 1119.
  for (int i = 0; i < 120; ++i) add_item(p->storage, 1 + i % 28, i, "Item " + std::to_string(1000 + i));
  struct Case {
    std::string query;
    std::uint64_t total, page, per;
    std::size_t count;
  };
  // per outside 1 to 200 is clamped, so 0 gives 1 and 500 gives 200. A per that is not a number or
  // is negative falls back to 50, while "%2B7", a plus sign before 7, reads as 7. A page below 1
  // or not a number is 1. Pages past the end are echoed with no items, up to the largest 64-bit
  // value.
  const Case cases[] = {
      {"", 120, 1, 50, 50},
      {"&per=abc", 120, 1, 50, 50},
      {"&per=0", 120, 1, 1, 1},
      {"&per=500", 120, 1, 200, 120},
      {"&per=-5", 120, 1, 50, 50},
      {"&per=%2B7", 120, 1, 7, 7},
      {"&page=0", 120, 1, 50, 50},
      {"&page=x", 120, 1, 50, 50},
      {"&per=50&page=3", 120, 3, 50, 20},
      {"&per=50&page=4", 120, 4, 50, 0},
      {"&page=18446744073709551615&per=200", 120, 18446744073709551615ull, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto j = get_json(*p, "/api.php?action=list" + c.query);
    EXPECT_EQ(j["total"], c.total);
    EXPECT_EQ(j["page"], c.page);
    EXPECT_EQ(j["per"], c.per);
    EXPECT_EQ(j["items"].size(), c.count);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // The reply members come in this order, ok last.
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "page", "per", "items", "ok"}));
  }
  auto newest = get_json(*p, "/api.php?action=list&per=200")["items"];
  // The list is newest first by creation time, and each item ends with a _score of 0.
  for (std::size_t i = 1; i < newest.size(); ++i)
    EXPECT_GE(newest[i - 1].value("created", ""), newest[i].value("created", ""));
  EXPECT_EQ((--newest[0].end()).key(), "_score");
  EXPECT_EQ(newest[0]["_score"], 0);

  auto oldest = get_json(*p, "/api.php?action=search&sort=oldest&per=200")["items"];
  ASSERT_EQ(oldest.size(), 120u);
  // sort=oldest is the exact reverse of the list.
  EXPECT_EQ(oldest[0]["id"], newest[119]["id"]);
  auto title_sorted = get_json(*p, "/api.php?action=search&sort=title&per=3")["items"];
  EXPECT_EQ(title_sorted[0]["title"], "Item 1000");
  EXPECT_EQ(title_sorted[2]["title"], "Item 1002");
  // Sort names are case-sensitive: "Title" falls back to newest-first order.
  EXPECT_EQ(get_json(*p, "/api.php?action=search&sort=Title&per=1")["items"][0]["id"], newest[0]["id"]);

  // A quoted phrase matches exactly one title and gives it a positive score.
  auto found = get_json(*p, "/api.php?action=search&q=%22Item+1007%22");
  ASSERT_EQ(found["total"], 1);
  EXPECT_GT(found["items"][0]["_score"].get<std::uint64_t>(), 0u);

  auto facets = get_json(*p, "/api.php?action=facets");
  std::vector<std::string> keys;
  for (auto& [k, v] : facets.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"categories", "tags", "types", "keywords", "ok"}));
  // All 120 items carry the "news" tag.
  EXPECT_EQ(facets["tags"]["news"], 120);
}

TEST_F(Api, UpdateEditsOnlyTheGivenFields) {
  std::string id = add_item(p->storage, 3, 1, "Old title");
  auto before = load_meta(p->storage, id).value();
  // An old updated time is written straight to the file, so the edit must change it.
  before["updated"] = "2000-01-01T00:00:00+00:00";
  ASSERT_TRUE(write_file(p->storage / "items" / id / "meta.json", dump_pretty(before)));

  auto j = post_json(*p, {{"action", "update"}, {"id", id}, {"title", "  New \xE2\x80\x94 title "}});
  Json item = j["item"];
  // The title loses its surrounding spaces, and the non-ASCII character between the words, with
  // its spaces, becomes ", ".
  EXPECT_EQ(item["title"], "New, title");
  // Fields that were not posted keep their values.
  EXPECT_EQ(item["tags"], Json::array({"news"}));
  EXPECT_EQ(item["entities"]["people"], Json::array({"Ada Lovelace"}));
  EXPECT_TRUE(item.contains("edited_at"));
  EXPECT_NE(item["updated"], before["updated"]);
  EXPECT_EQ(load_meta(p->storage, id).value()["title"], "New, title");
  // Members keep their places; new ones go last.
  EXPECT_EQ(item.items().begin().key(), "id");
  EXPECT_EQ((--item.end()).key(), "edited_at");

  j = post_json(*p, {{"action", "update"},
                     {"id", id},
                     {"keywords", "Zoning, zoning\nBudget"},
                     {"key_points", "First\r\n   \r\n  Second  "},
                     {"tags", ""},
                     {"entities_people", "Ada, ada\nAda"},
                     {"entities_places", ""},
                     {"text", "\xC3\xA9\xC3\xA9\xC3\xA9"}});
  item = j["item"];
  // Keywords split at commas and line breaks, are lower-cased and lose duplicates. Key points are
  // trimmed and blank lines dropped. An empty field empties its list.
  EXPECT_EQ(item["keywords"], Json::array({"zoning", "budget"}));
  EXPECT_EQ(item["key_points"], Json::array({"First", "Second"}));
  EXPECT_EQ(item["tags"], Json::array());
  // People are kept as given, case and duplicates included. A list that was not posted, such as
  // organizations, reads as empty.
  EXPECT_EQ(item["entities"]["people"], Json::array({"Ada", "ada", "Ada"}));
  EXPECT_EQ(item["entities"]["places"], Json::array());
  EXPECT_EQ(item["entities"]["organizations"], Json::array());
  // text_chars counts characters, not bytes: six bytes here, three characters.
  EXPECT_EQ(item["text_chars"], 3);
  EXPECT_EQ(item["files"]["text"], "content.txt");
  EXPECT_EQ(read_file(p->storage / "items" / id / "content.txt").value_or(""), "\xC3\xA9\xC3\xA9\xC3\xA9");

  // The index follows the edit.
  EXPECT_EQ(get_json(*p, "/api.php?action=list")["items"][0]["keywords"], Json::array({"zoning", "budget"}));

  // An empty, malformed or absent id is not found.
  for (std::string bad : {"", "nope", "20990101-000000-000000"}) {
    auto e = post_json(*p, {{"action", "update"}, {"id", bad}, {"title", "x"}}, 404);
    EXPECT_EQ(e.value("error", ""), "Item not found.");
  }
}

TEST_F(Api, DeleteTrashAndRestore) {
  std::string a = add_item(p->storage, 4, 1, "A");
  std::string b = add_item(p->storage, 4, 2, "B");
  std::string c = add_item(p->storage, 4, 3, "C");

  // Without confirm=1 nothing moves.
  auto e = post_json(*p, {{"action", "delete"}, {"ids[]", a}}, 400);
  EXPECT_EQ(e.value("error", ""), "Deleting needs confirm=1. Nothing was changed.");
  EXPECT_TRUE(fs::exists(p->storage / "items" / a));

  auto j = post_json(*p, {{"action", "delete"},
                          {"confirm", "0"},
                          {"ids[]", a},
                          {"ids[]", b},
                          {"ids[]", a},
                          {"ids[]", c + "," + a},
                          {"ids[]", ""}});
  // Each id is tried once, in order. The second a fails because it is already in the trash, a
  // comma list is taken as one id, and an empty id fails.
  EXPECT_EQ(j["trashed"], Json::array({a, b}));
  EXPECT_EQ(j["failed"], Json::array({a, c + "," + a, ""}));
  EXPECT_EQ(j["note"],
            "Moved to the trash folder. Restore from the Storage and Trash page if this was a mistake.");
  EXPECT_TRUE(fs::exists(p->storage / "trash" / a));
  EXPECT_TRUE(fs::exists(p->storage / "items" / c));

  // With no ids at all, the reply reports one empty id as failed.
  j = post_json(*p, {{"action", "delete"}, {"confirm", "1"}});
  EXPECT_EQ(j["trashed"], Json::array());
  EXPECT_EQ(j["failed"], Json::array({""}));

  auto trash = get_json(*p, "/api.php?action=trash")["items"];
  ASSERT_EQ(trash.size(), 2u);
  // Only c is left in the archive.
  EXPECT_EQ(get_json(*p, "/api.php?action=list")["total"], 1);

  j = post_json(*p, {{"action", "restore"}, {"id", a}});
  // A restore replies with ok alone.
  EXPECT_EQ(j, Json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(p->storage / "items" / a / "meta.json"));
  EXPECT_EQ(get_json(*p, "/api.php?action=list")["total"], 2);

  // A trashed copy whose id is back in the archive is not restored over it.
  fs::create_directories(p->storage / "trash" / c);
  (void)write_file(p->storage / "trash" / c / "meta.json", "{}");
  // An id that is both in the trash and in the archive is refused, and the archived item keeps its
  // title.
  e = post_json(*p, {{"action", "restore"}, {"id", c}}, 400);
  EXPECT_EQ(e.value("error", ""), "That item is not in the trash or already exists.");
  EXPECT_EQ(load_meta(p->storage, c).value()["title"], "C");
  EXPECT_EQ(post_json(*p, {{"action", "restore"}, {"id", "nope"}}, 400).value("error", ""),
            "That item is not in the trash or already exists.");
}

// The trash shows when each item was deleted and lists the latest first, whatever the
// times of the items' last saves.
TEST_F(Api, TrashListsTheTimeOfTheMove) {
  const std::string older = add_item(p->storage, 5, 1, "Saved long ago");
  const std::string newer = add_item(p->storage, 5, 2, "Saved less long ago");
  const auto saved_at = [&](const std::string& id, std::time_t t) {
    const struct timespec ts[2] = {{t, 0}, {t, 0}};
    // Sets both the access and modification times of the item's folder to t.
    ASSERT_EQ(::utimensat(AT_FDCWD, (p->storage / "items" / id).c_str(), ts, 0), 0);
  };
  saved_at(older, 1577880000);  // 2020-01-01
  saved_at(newer, 1609502400);  // 2021-01-01

  // The newer save is deleted first, the older in a later second.
  std::map<std::string, std::pair<std::string, std::string>> window;
  std::time_t last = 0;
  // Before each delete the loop waits until the clock has passed the second of the previous one,
  // so the two deletes fall in different seconds.
  for (const std::string& id : {newer, older}) {
    while (std::time(nullptr) <= last) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(post_json(*p, {{"action", "delete"}, {"confirm", "1"}, {"id", id}})["trashed"],
              Json::array({id}));
    last = std::time(nullptr);
    // The move time must fall between the stamps taken before and after the request, compared as
    // text in local_stamp's form.
    window[id] = {local_stamp(before), local_stamp(last)};
  }

  const Json rows = get_json(*p, "/api.php?action=trash")["items"];
  ASSERT_EQ(rows.size(), 2u);
  // older was deleted later, so it comes first despite its earlier save time.
  EXPECT_EQ(rows[0]["id"], older);
  EXPECT_EQ(rows[1]["id"], newer);
  for (const Json& row : rows) {
    const auto& [before, after] = window[json_str(row, "id")];
    const std::string trashed = json_str(row, "trashed");
    EXPECT_GE(trashed, before) << row.dump();
    EXPECT_LE(trashed, after) << row.dump();
  }
}

TEST_F(Api, Stats) {
  add_item(p->storage, 5, 1, "One");
  auto j = get_json(*p, "/api.php?action=stats");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The reply members come in this order, ok last.
  EXPECT_EQ(keys, (std::vector<std::string>{"stats", "version", "ai", "model", "transcription", "screenshots",
                                            "upload_max", "post_max", "php", "pdftotext", "ffmpeg",
                                            "web_push", "ok"}));
  EXPECT_EQ(j["stats"]["items"], 1);
  EXPECT_EQ(j["version"], "1.1.0");
  EXPECT_EQ(j["ai"], false);
  EXPECT_EQ(j["transcription"], "none");
  EXPECT_EQ(j["php"], "Bramblecove 1.1.0");  // the program file has no ".exe" here
  EXPECT_EQ(j["upload_max"], "4G");
  EXPECT_EQ(j["pdftotext"], true);
  EXPECT_EQ(j["web_push"], false);

  // A browser named in the settings is reported by its file name; keys of spaces count
  // as empty; an OpenAI key alone means OpenAI transcription.
  fs::path fake = p->dir / "bin" / "msedge";
  fs::create_directories(fake.parent_path());
  (void)write_file(fake, "#!/bin/sh\n", 0755);
  // The key is posted with surrounding spaces, and the browser path names an executable file in
  // the test's own folder.
  post_json(*p, {{"action", "settings_save"}, {"browser_path", fake.string()}, {"openai_key", " sk-abc "}});
  auto cfg = parse_json(read_file(p->config_file).value_or("")).value_or(Json());
  cfg["anthropic_key"] = "   ";
  (void)write_file(p->config_file, dump_pretty(cfg));  // read only at start: the live copy stays
  j = get_json(*p, "/api.php?action=stats");
  // The browser is reported by the file name of browser_path.
  EXPECT_EQ(j["screenshots"], "your browser (msedge)");
  EXPECT_EQ(j["transcription"], "OpenAI");
  EXPECT_EQ(j["ai"], false);
}

TEST_F(Api, SettingsSaveAndGet) {
  auto j = get_json(*p, "/api.php?action=settings_get");
  EXPECT_EQ(j["config"]["storage"], p->storage.string());
  // 1280 is the starting width.
  EXPECT_EQ(j["config"]["screenshot_width"], 1280);

  struct Step {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* member;
    Json want;
  };
  // Each step posts one change and expects the value after it. Widths outside 320 to 4000, or with
  // other characters, keep the last accepted value; surrounding spaces and a plus sign are
  // allowed. page_wait_ms stops at 60000, an empty boolean is false, a blank storage and an empty
  // form change nothing, and host stays 127.0.0.1.
  const Step steps[] = {
      {{{"screenshot_width", "319"}}, "screenshot_width", 1280},
      {{{"screenshot_width", "4001"}}, "screenshot_width", 1280},
      {{{"screenshot_width", "12px"}}, "screenshot_width", 1280},
      {{{"screenshot_width", " 320 "}}, "screenshot_width", 320},
      {{{"screenshot_width", "+4000"}}, "screenshot_width", 4000},
      {{{"page_wait_ms", "60000"}}, "page_wait_ms", 60000},
      {{{"page_wait_ms", "60001"}}, "page_wait_ms", 60000},
      {{{"screenshot_full_page", ""}}, "screenshot_full_page", false},
      {{{"storage", "   "}}, "storage", p->storage.string()},
      {{}, "screenshot_full_page", false},
      {{{"screenshot_full_page", "1"}}, "screenshot_full_page", true},
      {{{"host", "0.0.0.0"}, {"port", "1"}, {"open_browser", "1"}}, "host", "127.0.0.1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.member);
    auto fields = s.fields;
    // Every form starts with the action.
    fields.insert(fields.begin(), {"action", "settings_save"});
    auto r = post_json(*p, fields);
    EXPECT_EQ(r["config"][s.member], s.want);
    // The value read back must match what the save replied.
    EXPECT_EQ(get_json(*p, "/api.php?action=settings_get")["config"][s.member], s.want);
  }
  auto saved = parse_json(read_file(p->config_file).value_or("")).value_or(Json());
  EXPECT_EQ(saved["page_wait_ms"], 60000);
  // The posted port 1 was not saved.
  EXPECT_EQ(saved["port"], p->port);

  // Keys: set, kept when the field is blank, masked in replies, cleared only by name.
  post_json(*p, {{"action", "settings_save"}, {"deepgram_key", "dg-secret-1234"}});
  // A blank key keeps the saved one, and no reply shows it.
  j = post_json(*p, {{"action", "settings_save"}, {"deepgram_key", "  "}});
  EXPECT_EQ(j.dump().find("dg-secret"), std::string::npos) << "a key was shown in the clear";
  saved = parse_json(read_file(p->config_file).value_or("")).value_or(Json());
  EXPECT_EQ(saved["deepgram_key"], "dg-secret-1234");
  fs::path other = p->dir / "other-archive";
  // A storage change posted while clear names only another setting is not applied, and no folder
  // is made for it.
  post_json(*p, {{"action", "settings_save"}, {"clear", "deepgram_key"}, {"storage", other.string()}});
  saved = parse_json(read_file(p->config_file).value_or("")).value_or(Json());
  EXPECT_EQ(saved["deepgram_key"], "");
  EXPECT_EQ(saved["storage"], p->storage.string());
  EXPECT_FALSE(fs::exists(other));

  // A new storage folder is live at once: its items folder is made and lists show it.
  add_item(p->storage, 6, 1, "In the first archive");
  EXPECT_EQ(get_json(*p, "/api.php?action=list")["total"], 1);
  // With storage named in clear, the new folder takes effect at once.
  j = post_json(*p, {{"action", "settings_save"}, {"clear", "storage"}, {"storage", other.string()}});
  EXPECT_EQ(j["config"]["storage"], other.string());
  EXPECT_TRUE(fs::is_directory(other / "items"));
  EXPECT_EQ(get_json(*p, "/api.php?action=list")["total"], 0);

  // browser_path present and empty clears it.
  post_json(*p, {{"action", "settings_save"}, {"browser_path", "/no/such/browser"}});
  j = post_json(*p, {{"action", "settings_save"}, {"browser_path", ""}});
  EXPECT_EQ(j["config"]["browser_path"], "");

  // When config.json cannot be written the reply is 500 and the old settings stay.
  fs::remove(p->config_file);
  // A directory where the file was makes the write fail.
  fs::create_directory(p->config_file);
  auto r = http_post(p->port, "/api.php", form_body({{"action", "settings_save"}, {"page_wait_ms", "10"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.json().value("error", "").rfind("Could not save settings to " + p->config_file.string() + ": ", 0),
      0u)
      << r.body;
  // The failed save leaves the live settings untouched.
  EXPECT_EQ(get_json(*p, "/api.php?action=settings_get")["config"]["page_wait_ms"], 60000);
}

// A key with a line break would add headers to the requests it is sent in; a NUL names
// another file than the one typed. Such a save is refused whole.
TEST_F(Api, SettingsSaveRefusesLineBreaksInKeysAndNulInPaths) {
  const std::string before = read_file(p->config_file).value_or("");
  // Each case posts a bad value along with page_wait_ms 7. The std::string constructors with an
  // explicit length keep the embedded NUL.
  const struct {
    const char* field;
    std::string value;
    const char* error;
  } cases[] = {
      {"anthropic_key", "sk-1\r\nX-Injected: 1",
       "The Anthropic key holds a line break or NUL character; nothing was saved."},
      {"deepgram_key", "dg\nX: 1",
       "The Deepgram key holds a line break or NUL character; nothing was saved."},
      {"openai_key", std::string("oa\0b", 4),
       "The OpenAI key holds a line break or NUL character; nothing was saved."},
      {"web_push_token", "t\rX", "The push token holds a line break or NUL character; nothing was saved."},
      {"storage", (p->dir / "new").string() + std::string("\0x", 2),
       "The storage folder holds a NUL character; nothing was saved."},
      {"browser_path", std::string("/bin/true\0.exe", 14),
       "The browser path holds a NUL character; nothing was saved."},
  };
  for (const auto& c : cases) {
    auto r = http_post(p->port, "/api.php",
                       form_body({{"action", "settings_save"}, {"page_wait_ms", "7"}, {c.field, c.value}}));
    EXPECT_EQ(r.status, 400) << c.field;
    EXPECT_EQ(r.json()["error"], c.error) << c.field;
  }
  // No case changed the file or the live page_wait_ms, or created the storage folder.
  EXPECT_EQ(read_file(p->config_file).value_or(""), before);
  EXPECT_NE(get_json(*p, "/api.php?action=settings_get")["config"]["page_wait_ms"], 7);
  EXPECT_FALSE(fs::exists(p->dir / "new"));
  // Surrounding white space is trimmed before the check: a pasted key's newline is fine.
  auto ok = http_post(p->port, "/api.php",
                      form_body({{"action", "settings_save"}, {"anthropic_key", " sk-2\r\n"}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The trailing CR LF is trimmed before the check and the save.
  EXPECT_EQ(parse_json(read_file(p->config_file).value_or("")).value_or(Json())["anthropic_key"], "sk-2");
}

// Saves that run at once each keep the others' changes: each starts from the record the
// one before it saved.
TEST_F(Api, SimultaneousSettingsSavesKeepEveryChange) {
  // Eight fields, each posted by its own thread in each of five rounds. The values carry the round
  // number, so each round's result is distinct.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"anthropic_key", "k-anthropic"}, {"deepgram_key", "k-deepgram"},
      {"openai_key", "k-openai"},       {"web_push_token", "k-push"},
      {"anthropic_model", "model-x"},   {"web_push_url", "https://push.example/"},
      {"browser_path", "/no/browser"},  {"page_wait_ms", "1234"},
  };
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> writers;
    for (const auto& [field, value] : changes) {
      writers.emplace_back([&, field = field, value = value + std::to_string(round)] {
        // page_wait_ms takes a number in its accepted range instead of text.
        const std::string v = field == "page_wait_ms" ? std::to_string(1000 + round) : value;
        auto r = http_post(p->port, "/api.php", form_body({{"action", "settings_save"}, {field, v}}));
        EXPECT_EQ(r.status, 200) << field << ": " << r.body;
      });
    }
    // Every save of a round finishes before the file is read.
    for (auto& t : writers) t.join();
    const Json saved = parse_json(read_file(p->config_file).value_or("")).value_or(Json());
    for (const auto& [field, value] : changes) {
      const Json want = field == "page_wait_ms" ? Json(1000 + round) : Json(value + std::to_string(round));
      // Every field holds this round's value, so no save overwrote another with an older record.
      EXPECT_EQ(saved[field], want) << field << " in round " << round;
    }
  }
}

}  // namespace
}  // namespace bc::test
