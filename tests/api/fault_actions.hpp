/*
 * Defines a fixture program and a table of the actions that change items or settings, which fault
 * tests run the same way. FaultProgram starts the program under the fault shim, with stub routes
 * whose answers are built from its serial counter. Each FaultAction is used in order: prepare runs
 * with no fault armed, then the caller snapshots state() for the before state, calls run, and asks
 * succeeded whether the reply claims a change. Only then does it call took_effect with a second
 * snapshot. took_effect rebuilds its expected strings from t.serial, so serial must not change
 * between run and the check.
 */
#pragma once
// Every action that changes items or settings, as the fault tests run it: what it needs
// first, the request itself, and what must be there when it answers ok. One table, used by
// the fault sweep, the kill test and the order test.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "api/fault_fixture.hpp"
#include "api/item_fixture.hpp"

namespace bc::test {

// The program with the shim preloaded, the AI and push stand-ins, a loopback page to
// capture and no browser (a capture takes the plain download).
class FaultProgram : public StubbedProgram {
 public:
  // The action table's functions reach these.
  using StubbedProgram::p;
  using StubbedProgram::stub;

 protected:
  // program_env must hold the shim's environment before start() runs, or the program launches
  // without the shim. The stub routes echo the request query or the current serial. This lets the
  // capture, push and rerun checks each recognise the answer of their own run.
  void SetUp() override {
    program_env = shim.env();
    stub.on("GET", "/page", [](const RecordedRequest& r) {
      return TestResponse::html("<html><head><title>Stub page " + r.query +
                                "</title></head><body><article><p>Captured words of the stub page, " +
                                r.query + ", long enough to be its readable text.</p></article></body></html>");
    });
    // The push stub answers with the current serial as the id. The push check compares the stored
    // pushed_id against serial.load().
    stub.on("POST", "/wf/api.php", [this](const RecordedRequest&) {
      return TestResponse::json(R"({"ok":true,"id":)" + std::to_string(serial) + "}");
    });
    // The model stub answers with rerun_title() computed at request time. The rerun check later
    // recomputes the same title, so the two match only while serial is unchanged.
    stub.on("POST", "/v1/messages",
            [this](const RecordedRequest&) { return TestResponse::json(model_answer(rerun_title())); });
    start();
  }

  // Also callable after a restart; it re-watches the new program's folders, since those paths come
  // from the fresh p.
  void start() {
    // page_wait_ms starts at 100 here. The settings_save action writes 100 plus serial over it.
    start_program({{"browser_path", "/bin/false"}, {"page_wait_ms", 100}});
    // The shim is given the storage and config folders only when start succeeded, because p holds
    // those paths.
    if (p) shim.watch({p->storage, p->config_file.parent_path()});
  }


 public:
  // The title is rebuilt from serial at every call rather than stored. For example, at serial 7
  // both the stub and the check use "Rerun title 7".
  std::string rerun_title() const { return "Rerun title " + std::to_string(serial.load()); }

  // On a failed reply the EXPECT records a failure but the test goes on. The returned id is then
  // whatever json_str finds, so a later prepare may act on an empty id.
  std::string add_text(const std::string& text) {
    auto r = post_form(p->port, {{"action", "text"}, {"text", text}, {"ai", "0"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json_str(r.json()["item"], "id");
  }

  // Both snapshots look at the store and the config file of the program currently running.
  StoreState state() const { return store_state(p->storage, p->config_file); }
  std::vector<std::string> problems() const { return store_problems(p->storage, p->config_file.parent_path()); }

  FaultShim shim;
  // Atomic because the stub route handlers read it as well as the action functions.
  std::atomic<long> serial{0};  // numbers each run, so that each change is told apart
};

// One run of an action: its reply and what it acted on.
struct ActionRun {
  // The raw reply. succeeded and took_effect read it through json() as often as they need.
  HttpReply reply;
  std::string id;                // the item acted on, before the run ("" for new items)
  std::vector<std::string> sent;  // the bytes of each uploaded file
};

// Four functions per action. A missing succeeded is filled in by fault_actions(), while a missing
// run marks the value fault_action returns for an unknown name.
struct FaultAction {
  std::string name;
  // Makes what the run needs (for example an item to delete), with no fault armed;
  // returns the item id the run acts on, "" when none.
  std::function<std::string(FaultProgram&)> prepare;
  // The id argument is whatever prepare returned, "" for actions that create items.
  std::function<ActionRun(FaultProgram&, const std::string& id)> run;
  // True when the reply says the change was made (for an upload of several files: any).
  // Left empty: an ok reply.
  std::function<bool(const ActionRun&)> succeeded;
  // After an ok reply: what is missing of the change, given the state before.
  std::function<std::vector<std::string>(FaultProgram&, const ActionRun&, const StoreState& before,
                                         const StoreState& after)>
      took_effect;
};

// Ids of the items in `after` that were not in `before`.
inline std::set<std::string> new_items(const StoreState& before, const StoreState& after) {
  // Only keys of the files map count. A folder that appears without a readable meta.json is still
  // reported as new.
  std::set<std::string> out;
  for (const auto& [id, files] : after.files)
    if (!before.files.contains(id)) out.insert(id);
  return out;
}

// The items other than `changed` are as they were.
inline void others_unchanged(const StoreState& before, const StoreState& after,
                             const std::set<std::string>& changed, std::vector<std::string>& out) {
  // An unnamed item counts as changed if its meta vanished from after.items or differs in any way.
  // A trashed-then-gone unnamed item is therefore reported too.
  for (const auto& [id, meta] : before.items)
    if (!changed.contains(id) && (!after.items.contains(id) || after.items.at(id) != meta))
      out.push_back("item " + id + ", which the action did not name, changed");
  // New folders are checked separately, since the loop above only walks items that already
  // existed.
  for (const auto& id : new_items(before, after))
    if (!changed.contains(id)) out.push_back("an item folder " + id + " appeared that the reply does not name");
}

// The reply's items exist whole: each its own meta.json, with every file its files map names.
inline void items_whole(const FaultProgram& t, const std::vector<std::string>& ids, std::vector<std::string>& out) {
  for (const auto& id : ids) {
    auto meta = meta_of(t.p->storage, id);
    // With no readable meta there is no files map to check, so the loop moves to the next id.
    if (!meta) {
      out.push_back("acknowledged item " + id + " has no readable meta.json");
      continue;
    }
    // A meta without a files object passes on meta alone, and non-string entries in the map are
    // skipped rather than reported.
    if (meta->contains("files") && (*meta)["files"].is_object())
      for (const auto& [role, name] : (*meta)["files"].items())
        if (name.is_string() && !fs::is_regular_file(t.p->storage / "items" / id / name.get<std::string>()))
          out.push_back("acknowledged item " + id + " names file " + name.get<std::string>() + " (" + role +
                        "), which is not there");
  }
}

// An "items" array takes precedence over a single "item". A reply with neither, such as an error,
// gives no ids, which makes the callers' loops check nothing but others_unchanged.
inline std::vector<std::string> reply_ids(const ActionRun& r) {
  std::vector<std::string> ids;
  const Json j = r.reply.json();
  if (j.contains("items") && j["items"].is_array())
    for (const auto& m : j["items"]) ids.push_back(json_str(m, "id"));
  else if (j.contains("item"))
    ids.push_back(json_str(j["item"], "id"));
  return ids;
}

inline ActionRun upload_files(FaultProgram& t, int files) {
  ActionRun run;
  std::vector<Part> parts;
  // Each body is unique per run and per file. At serial 4 with two files the bodies start
  // "Uploaded body 4/0" and "Uploaded body 4/1", each padded by 3000 'u's.
  for (int i = 0; i < files; ++i) {
    run.sent.push_back("Uploaded body " + std::to_string(t.serial) + "/" + std::to_string(i) +
                       std::string(3000, 'u'));
    parts.push_back({"file", "note" + std::to_string(i) + ".txt", "text/plain", run.sent.back()});
  }
  // A plain form field with no filename, turning AI processing off for the upload.
  parts.push_back({"ai", std::nullopt, "", "0"});
  run.reply = post_multipart(t.p->port, parts);
  return run;
}

// Each acknowledged upload holds the bytes sent, and an upload that failed is named in errors.
inline std::vector<std::string> uploads_took_effect(FaultProgram& t, const ActionRun& r, const StoreState& before,
                                                    const StoreState& after) {
  std::vector<std::string> out;
  const auto ids = reply_ids(r);
  const Json j = r.reply.json();
  const std::size_t errors = j.contains("errors") ? j["errors"].size() : 0;
  // Every file sent must be accounted for as an item or an error. Two files answered with one item
  // and one error pass, while one item and no errors are reported.
  if (ids.size() + errors != r.sent.size())
    out.push_back(std::to_string(r.sent.size()) + " files sent, " + std::to_string(ids.size()) + " items and " +
                  std::to_string(errors) + " errors answered");
  items_whole(t, ids, out);
  std::set<std::string> sent(r.sent.begin(), r.sent.end());
  for (const auto& id : ids) {
    // Any file in the item's folder matching any sent body counts. An item is not tied to one
    // particular body, only to the set sent in this run.
    bool holds = false;
    // An acknowledged id missing from after.files iterates an empty map, so holds stays false and
    // it is reported.
    for (const auto& [name, bytes] : after.files.count(id) ? after.files.at(id) : std::map<std::string, std::string>{})
      if (sent.contains(bytes)) holds = true;
    if (!holds) out.push_back("acknowledged upload " + id + " does not hold the bytes sent");
  }
  others_unchanged(before, after, std::set<std::string>(ids.begin(), ids.end()), out);
  return out;
}

// The table is rebuilt on each call, so every caller gets its own copies of the functions.
inline std::vector<FaultAction> fault_actions() {
  std::vector<FaultAction> a;
  // prepare for actions that create their items; the run then receives "".
  auto none = [](FaultProgram&) { return std::string(); };
  auto a_text_item = [](FaultProgram& t) { return t.add_text("Item text " + std::to_string(t.serial)); };

  // The update sends title, notes and text all stamped with serial. The check reads them back
  // through the file, the content.txt and the get action.
  a.push_back({"update", a_text_item,
               [](FaultProgram& t, const std::string& id) {
                 const std::string s = std::to_string(t.serial);
                 return ActionRun{post_form(t.p->port, {{"action", "update"},
                                                        {"id", id},
                                                        {"title", "Title " + s},
                                                        {"notes", "notes " + s},
                                                        {"text", "text " + s}}),
                                  id,
                                  {}};
               },
               {},
               [](FaultProgram& t, const ActionRun& r, const StoreState& before, const StoreState& after) {
                 std::vector<std::string> out;
                 const std::string s = std::to_string(t.serial);
                 auto meta = meta_of(t.p->storage, r.id);
                 // Either field differing or an unreadable meta gives a single problem line.
                 if (!meta || json_str(*meta, "notes") != "notes " + s || json_str(*meta, "title") != "Title " + s)
                   out.push_back("meta.json does not hold the acknowledged update");
                 if (read_file(t.p->storage / "items" / r.id / "content.txt").value_or("") != "text " + s)
                   out.push_back("content.txt does not hold the acknowledged text");
                 // Checks the program's own reply as well as the stored file. Without this, a
                 // stale cached copy served by get would go unnoticed.
                 auto got = http_get(t.p->port, "/api.php?action=get&id=" + r.id).json();
                 if (json_str(got["item"], "notes") != "notes " + s) out.push_back("get does not show the update");
                 others_unchanged(before, after, {r.id}, out);
                 return out;
               }});

  a.push_back({"delete", a_text_item,
               [](FaultProgram& t, const std::string& id) {
                 return ActionRun{post_form(t.p->port, {{"action", "delete"}, {"confirm", "1"}, {"id", id}}), id, {}};
               },
               [](const ActionRun& r) {
                 // An ok status alone is not enough for a delete. The reply must name exactly this
                 // one id as trashed.
                 return r.reply.status == 200 && r.reply.json()["trashed"] == Json::array({r.id});
               },
               [](FaultProgram& t, const ActionRun& r, const StoreState& before, const StoreState& after) {
                 std::vector<std::string> out;
                 if (after.files.contains(r.id)) out.push_back("the deleted item's folder is still in items");
                 // Exactly one new trash folder is expected, so a delete that also trashed another
                 // item is reported here too.
                 if (after.trash.size() != before.trash.size() + 1) out.push_back("trash did not gain one folder");
                 if (!fs::exists(t.p->storage / "trash" / r.id / "meta.json"))
                   out.push_back("the trashed folder has no meta.json");
                 others_unchanged(before, after, {r.id}, out);
                 return out;
               }});

  // prepare trashes the item itself, with no fault armed, so the run only exercises the restore.
  a.push_back({"restore",
               [](FaultProgram& t) {
                 const std::string id = t.add_text("Trashed text " + std::to_string(t.serial));
                 EXPECT_EQ(post_form(t.p->port, {{"action", "delete"}, {"confirm", "1"}, {"id", id}}).status, 200);
                 return id;
               },
               [](FaultProgram& t, const std::string& id) {
                 return ActionRun{post_form(t.p->port, {{"action", "restore"}, {"id", id}}), id, {}};
               },
               {},
               [](FaultProgram& t, const ActionRun& r, const StoreState& before, const StoreState& after) {
                 std::vector<std::string> out;
                 if (after.trash.contains(r.id)) out.push_back("the restored folder is still in trash");
                 if (!after.items.contains(r.id)) out.push_back("the restored item has no readable meta.json");
                 auto got = http_get(t.p->port, "/api.php?action=list&per=200").json();
                 bool listed = false;
                 // The restored id must show up in a list of up to 200 items.
                 for (const auto& m : got["items"]) listed = listed || json_str(m, "id") == r.id;
                 if (!listed) out.push_back("the restored item is not listed");
                 others_unchanged(before, after, {r.id}, out);
                 return out;
               }});

  // The new item's id is learned from the reply, not known ahead.
  a.push_back({"text", none,
               [](FaultProgram& t, const std::string&) {
                 return ActionRun{post_form(t.p->port, {{"action", "text"},
                                                        {"text", "Pasted text " + std::to_string(t.serial)},
                                                        {"ai", "0"}}),
                                  "",
                                  {}};
               },
               {},
               [](FaultProgram& t, const ActionRun& r, const StoreState& before, const StoreState& after) {
                 std::vector<std::string> out;
                 const auto ids = reply_ids(r);
                 items_whole(t, ids, out);
                 for (const auto& id : ids)
                   if (read_file(t.p->storage / "items" / id / "content.txt").value_or("") !=
                       "Pasted text " + std::to_string(t.serial))
                     out.push_back("the pasted item's content.txt does not hold the text");
                 others_unchanged(before, after, std::set<std::string>(ids.begin(), ids.end()), out);
                 return out;
               }});

  a.push_back({"upload", none, [](FaultProgram& t, const std::string&) { return upload_files(t, 1); }, {},
               uploads_took_effect});
  // Two files succeed when at least one item came back, even alongside an error for the other.
  a.push_back({"upload of two files", none, [](FaultProgram& t, const std::string&) { return upload_files(t, 2); },
               [](const ActionRun& r) { return r.reply.status == 200 && !reply_ids(r).empty(); },
               uploads_took_effect});

  a.push_back({"capture", none,
               [](FaultProgram& t, const std::string&) {
                 // Each capture asks for a distinct page, since the stub page echoes the query
                 // "n=serial" into its title and text.
                 return ActionRun{post_form(t.p->port, {{"action", "capture"},
                                                        {"url", t.stub.url("/page?n=" + std::to_string(t.serial))},
                                                        {"ai", "0"}}),
                                  "",
                                  {}};
               },
               {},
               [](FaultProgram& t, const ActionRun& r, const StoreState& before, const StoreState& after) {
                 std::vector<std::string> out;
                 const auto ids = reply_ids(r);
                 items_whole(t, ids, out);
                 for (const auto& id : ids)
                   if (read_file(t.p->storage / "items" / id / "content.txt").value_or("").find("Captured words") ==
                       std::string::npos)
                     out.push_back("the captured item's content.txt does not hold the page text");
                 others_unchanged(before, after, std::set<std::string>(ids.begin(), ids.end()), out);
                 return out;
               }});

  a.push_back({"rerun", a_text_item,
               [](FaultProgram& t, const std::string& id) {
                 return ActionRun{post_form(t.p->port, {{"action", "rerun"}, {"id", id}}), id, {}};
               },
               {},
               [](FaultProgram& t, const ActionRun& r, const StoreState& before, const StoreState& after) {
                 std::vector<std::string> out;
                 auto meta = meta_of(t.p->storage, r.id);
                 // Compared against the title the model stub returned for this serial.
                 if (!meta || json_str(*meta, "ai_title") != t.rerun_title())
                   out.push_back("meta.json does not hold the rerun's answer");
                 others_unchanged(before, after, {r.id}, out);
                 return out;
               }});

  a.push_back({"push", a_text_item,
               [](FaultProgram& t, const std::string& id) {
                 return ActionRun{post_form(t.p->port, {{"action", "push"}, {"id", id}}), id, {}};
               },
               {},
               [](FaultProgram& t, const ActionRun& r, const StoreState& before, const StoreState& after) {
                 std::vector<std::string> out;
                 auto meta = meta_of(t.p->storage, r.id);
                 // pushed_id must be a number equal to serial, which is what the push stub
                 // answered as its id.
                 if (!meta || !(*meta)["pushed_id"].is_number() || (*meta)["pushed_id"] != t.serial.load())
                   out.push_back("meta.json does not hold the push's record change");
                 others_unchanged(before, after, {r.id}, out);
                 return out;
               }});

  a.push_back({"settings_save", none,
               [](FaultProgram& t, const std::string&) {
                 return ActionRun{post_form(t.p->port, {{"action", "settings_save"},
                                                        {"page_wait_ms", std::to_string(100 + t.serial)}}),
                                  "",
                                  {}};
               },
               {},
               [](FaultProgram& t, const ActionRun&, const StoreState& before, const StoreState& after) {
                 std::vector<std::string> out;
                 auto config = parse_json(after.config);
                 // The expected value is 100 plus serial, the number just sent.
                 if (!config || !(*config)["page_wait_ms"].is_number() || (*config)["page_wait_ms"] != 100 + t.serial)
                   out.push_back("config.json does not hold the saved setting");
                 // The whole items map must match, because saving settings must touch no item.
                 if (before.items != after.items) out.push_back("a settings save changed items");
                 return out;
               }});
  // The default test needs status 200 and an "ok" of true. value("ok", false) treats a reply
  // lacking ok as a failure.
  for (auto& action : a)
    if (!action.succeeded)
      action.succeeded = [](const ActionRun& r) { return r.reply.status == 200 && r.reply.json().value("ok", false); };
  return a;
}

// The action of fault_actions() named `name`; one without `run` when there is none.
inline FaultAction fault_action(const std::string& name) {
  // Returns a copy from a freshly built table. A name not found gives a FaultAction with empty
  // functions, which callers must check before calling run.
  for (FaultAction& a : fault_actions())
    if (a.name == name) return a;
  return {};
}

// The names of fault_actions(), for the tests that run each action as a case of its own.
inline std::vector<std::string> fault_action_names() {
  std::vector<std::string> names;
  for (const FaultAction& a : fault_actions()) names.push_back(a.name);
  return names;
}

// A case's name: its action's, every character but letters and digits made '_'.
inline std::string fault_case_name(const ::testing::TestParamInfo<std::string>& info) {
  // Test names allow only letters, digits and '_'. For example, "upload of two files" becomes
  // "upload_of_two_files" and "settings_save" stays as it is.
  std::string s = info.param;
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

}  // namespace bc::test
