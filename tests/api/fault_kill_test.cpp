// kill -9 just before each writing call of a changing action in turn (removals included),
// through the fault shim; then the program starts again on the same storage folder. The
// change is wholly there or wholly absent, what it lists, index.json and the item folders
// agree, nothing half-made or kept aside is left, and the same action works afterwards.
// Each action once as an ordinary process and once as the first process of a process
// namespace of its own, so that every start has the id of the process that was killed.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/fault_actions.hpp"

namespace bc::test {
namespace {

std::set<std::string> listed(const Program& p) {
  std::set<std::string> ids;
  const Json list = http_get(p.port, "/api.php?action=list&per=200").json();
  for (const auto& item : list["items"]) ids.insert(json_str(item, "id"));
  return ids;
}

// The actions swept, and whether the program runs as process 1 of its own namespace.
using KillCase = std::tuple<std::string, bool>;

const std::vector<std::string> KILLED_ACTIONS = {"update", "delete", "restore", "settings_save",
                                                 "upload", "text",   "capture", "rerun"};

class KillSweep : public FaultProgram, public ::testing::WithParamInterface<KillCase> {
 protected:
  void SetUp() override {
    if (std::get<1>(GetParam())) program_wrapper = {"unshare", "--pid", "--fork", "--kill-child"};
    FaultProgram::SetUp();
  }
};

// What the killed run left, judged as the user sees it: nothing of it, or all of it.
std::vector<std::string> whole_or_absent(FaultProgram& t, const FaultAction& act, const std::string& id,
                                         const StoreState& before, const StoreState& after) {
  if (after == before) return {};
  // Judged as if it had been answered ok: the reply would have named the new items.
  ActionRun as_done{HttpReply{200, {}, "", false}, id, {}};
  Json body = Json::object();
  body["ok"] = true;
  Json items = Json::array();
  for (const auto& made : new_items(before, after)) items.push_back(Json{{"id", made}});
  body["items"] = items;
  if (act.name == "delete") body["trashed"] = Json::array({id});
  as_done.reply.body = dump_compact(body);
  if (act.name == "upload")
    for (const auto& made : new_items(before, after)) {
      std::set<std::string> held;  // the original and its text hold the same bytes
      for (const auto& [name, bytes] : after.files.at(made))
        if (bytes.starts_with("Uploaded body ")) held.insert(bytes);
      as_done.sent.insert(as_done.sent.end(), held.begin(), held.end());
    }
  std::vector<std::string> out;
  for (auto& s : act.took_effect(t, as_done, before, after)) out.push_back("neither absent nor whole: " + s);
  if (act.name == "upload" && as_done.sent.empty()) out.push_back("neither absent nor whole: no file holds the upload");
  return out;
}

TEST_P(KillSweep, AKillBeforeAnyWritingCallLeavesTheChangeWholeOrAbsent) {
  const std::string name = std::get<0>(GetParam());
  const FaultAction act = fault_action(name);
  ASSERT_TRUE(act.run);
  // Earlier items, so that index.json is written as it is in use.
  for (int i = 0; i < 2; ++i) add_text("Earlier item " + std::to_string(i));
  ++serial;
  const std::string first_id = act.prepare(*this);
  shim.arm(FaultMode::count, 0, EIO, false, true);
  ASSERT_TRUE(act.succeeded(act.run(*this, first_id)));
  const long n = shim.calls();
  ASSERT_GT(n, 0);
  ASSERT_EQ(joined(problems()), "");

  std::vector<std::string> failures;
  long reached = 0;
  for (long k = 1; k <= n + 1; ++k) {
    ++serial;
    shim.arm(FaultMode::count);
    const std::string id = act.prepare(*this);
    const StoreState before = state();
    shim.arm(FaultMode::kill, k, EIO, false, true);
    const ActionRun run = act.run(*this, id);
    const auto hit = shim.call(k);
    shim.arm(FaultMode::count);
    const std::string where =
        name + ", kill at " + (hit ? (std::ostringstream() << *hit).str() : "call " + std::to_string(k));
    if (run.reply.status != 0) {
      // The run made fewer calls than the first one and was answered.
      if (!act.succeeded(run)) failures.push_back(where + ": not reached, and answered an error: " + run.reply.body);
      continue;
    }
    ++reached;
    p->child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(p->start_again(started_env)) << where;
    // The repair may follow the banner; the first answer waits for it.
    const auto shown = listed(*p);
    for (const auto& s : problems()) failures.push_back(where + ", after the start: " + s);
    std::set<std::string> readable;
    for (const auto& [item, meta] : state().items) readable.insert(item);
    if (shown != readable)
      failures.push_back(where + ", after the start: the list shows " + std::to_string(shown.size()) +
                         " items, the folders hold " + std::to_string(readable.size()) + " readable records");
    for (const auto& s : whole_or_absent(*this, act, id, before, state())) failures.push_back(where + ": " + s);
    // The next run succeeds on what the kill left.
    ++serial;
    const std::string next_id = act.prepare(*this);
    const StoreState next_before = state();
    const ActionRun next = act.run(*this, next_id);
    if (!act.succeeded(next))
      failures.push_back(where + ": the next run after the start failed: " + next.reply.body.substr(0, 300));
    else
      for (auto& s : act.took_effect(*this, next, next_before, state()))
        failures.push_back(where + ": the next run after the start: " + s);
    for (const auto& s : problems()) failures.push_back(where + ", after the next run: " + s);
  }
  // (A first run makes a little more: the folders it is the first to need.)
  RecordProperty("points", reached);
  EXPECT_GE(reached, n / 2) << "most kills did not happen: the calls of a run changed";
  std::string report;
  for (std::size_t i = 0; i < failures.size() && i < 60; ++i) report += "\n  " + failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures for " << name << " (" << n
                                << " counted calls):" << report;
}

std::string kill_case_name(const ::testing::TestParamInfo<KillCase>& info) {
  std::string s = std::get<0>(info.param) + (std::get<1>(info.param) ? "_as_pid_1" : "");
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Actions, KillSweep,
                         ::testing::Combine(::testing::ValuesIn(KILLED_ACTIONS), ::testing::Bool()),
                         kill_case_name);

}  // namespace
}  // namespace bc::test

namespace bc::test {
namespace {

class KillAndStart : public FaultProgram {};

// A missing index.json beside item folders is rebuilt from them at the start, even when a
// cut-off change gives the start an entry to write.
TEST_F(KillAndStart, AMissingIndexWithACutOffChangeIsRebuiltFromTheFolders) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(add_text("Kept item " + std::to_string(i)));
  const std::string edited = *ids.begin();
  // Killed at the rename of meta.json: the change's record stays.
  shim.arm(FaultMode::count);
  ASSERT_EQ(post_form(p->port, {{"action", "update"}, {"id", edited}, {"notes", "counted"}}).status, 200);
  long rename_at = 0;
  for (const auto& c : shim.trace())
    if (c.call.starts_with("rename") && fs::path(c.path2).filename() == "meta.json") rename_at = c.n;
  ASSERT_GT(rename_at, 0);
  shim.arm(FaultMode::kill, rename_at);
  EXPECT_EQ(post_form(p->port, {{"action", "update"}, {"id", edited}, {"notes", "cut off"}}).status, 0);
  p->child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  shim.arm(FaultMode::count);
  ASSERT_FALSE(fs::is_empty(p->storage / ".changes"));
  fs::remove(p->storage / "index.json");
  ASSERT_TRUE(p->start_again(started_env));
  EXPECT_EQ(listed(*p), ids);
  EXPECT_EQ(joined(problems()), "");
}

}  // namespace
}  // namespace bc::test
