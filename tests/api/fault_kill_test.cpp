// kill -9 at chosen system calls of every changing action, through the fault shim; then
// the program starts again on the same storage folder, and what it lists, index.json and
// the item folders agree, with nothing half-made left in sight.

#include <gtest/gtest.h>

#include <set>
#include <string>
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

std::set<std::string> readable_records(const fs::path& storage) {
  std::set<std::string> ids;
  std::error_code ec;
  for (auto it = fs::directory_iterator(storage / "items", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (meta_of(storage, it->path().filename().string())) ids.insert(it->path().filename().string());
  return ids;
}

class KillSweep : public FaultProgram, public ::testing::WithParamInterface<std::string> {};

TEST_P(KillSweep, AStartAfterAKillShowsExactlyTheWholeItems) {
  FaultAction act;
  for (auto& a : fault_actions())
    if (a.name == GetParam()) act = a;
  ASSERT_TRUE(act.run);
  ++serial;
  const std::string first_id = act.prepare(*this);
  shim.arm(FaultMode::count);
  ASSERT_TRUE(act.succeeded(act.run(*this, first_id)));
  const long n = shim.calls();
  ASSERT_GT(n, 0);

  // The first and last calls and an even spread between them.
  std::set<long> points;
  const long wanted = 7;
  for (long i = 0; i < wanted; ++i) points.insert(1 + (n - 1) * i / (wanted - 1));

  std::vector<std::string> failures;
  for (long k : points) {
    ++serial;
    shim.arm(FaultMode::count);
    const std::string id = act.prepare(*this);
    const auto known = problems();  // what an earlier kill left was reported there
    shim.arm(FaultMode::kill, k);
    const ActionRun run = act.run(*this, id);
    const auto hit = shim.call(k);
    const std::string where = act.name + ", kill at " + (hit ? (std::ostringstream() << *hit).str() : "call " + std::to_string(k));
    if (run.reply.status != 0) {
      // The run ended before call k (a run may make fewer calls than the first one).
      continue;
    }
    p->child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // A settings save cut off leaves the old settings or the new ones, whole.
    auto config = parse_json(read_file(p->config_file).value_or(""));
    if (!config || !config->is_object()) failures.push_back(where + ": config.json does not parse after the kill");

    shim.arm(FaultMode::count);
    ASSERT_TRUE(p->start_again(started_env)) << where;
    // The repair may follow the banner; the first answer waits for it.
    const auto shown = listed(*p);
    for (const auto& s : problems())
      if (std::find(known.begin(), known.end(), s) == known.end()) failures.push_back(where + ", after the start: " + s);
    const auto records = readable_records(p->storage);
    if (shown != records)
      failures.push_back(where + ", after the start: the list shows " + std::to_string(shown.size()) +
                         " items, the folders hold " + std::to_string(records.size()) + " readable records");
    // The next run succeeds on what the kill left.
    ++serial;
    const std::string next_id = act.prepare(*this);
    const StoreState before = state();
    const ActionRun next = act.run(*this, next_id);
    if (!act.succeeded(next))
      failures.push_back(where + ": the next run after the start failed: " + next.reply.body.substr(0, 300));
    else
      for (auto& s : act.took_effect(*this, next, before, state()))
        failures.push_back(where + ": the next run after the start: " + s);
  }
  std::string report;
  for (const auto& f : failures) report += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures for " << act.name << " (" << n
                                << " counted calls):" << report;
}

INSTANTIATE_TEST_SUITE_P(Actions, KillSweep, ::testing::ValuesIn(fault_action_names()), fault_case_name);

}  // namespace
}  // namespace bc::test
