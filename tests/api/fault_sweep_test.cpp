// Every write-path system call of every changing action fails in turn, through the real
// program with the fault shim preloaded: once with EIO, as a full disk from that call on,
// as a short write and as EINTR, and with no copy_file_range at all. After each run the
// reply is an error and nothing the user sees changed, or the change is wholly there; the
// stored records agree; nothing is left behind; and the next run without a fault succeeds.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/fault_actions.hpp"

namespace bc::test {
namespace {

struct Fault {
  FaultMode mode;
  int err = EIO;
  bool no_copy_file_range = false;
  std::string name() const {
    if (no_copy_file_range) return "no copy_file_range";
    return std::string(fault_mode_name(mode)) + (mode == FaultMode::fail ? " EIO" : "");
  }
  // The program must keep working: the fault is one it has to ride over.
  bool must_succeed() const { return mode == FaultMode::short_write || mode == FaultMode::eintr || no_copy_file_range; }
};

std::string state_diff(const StoreState& a, const StoreState& b) {
  std::string out;
  for (const auto& [id, files] : a.files) {
    if (!b.files.contains(id)) {
      out += " item folder " + id + " went;";
      continue;
    }
    for (const auto& [name, bytes] : files)
      if (!b.files.at(id).contains(name))
        out += " " + id + "/" + name + " went;";
      else if (b.files.at(id).at(name) != bytes)
        out += " " + id + "/" + name + " changed;";
    for (const auto& [name, bytes] : b.files.at(id))
      if (!files.contains(name)) out += " " + id + "/" + name + " appeared;";
  }
  for (const auto& [id, files] : b.files)
    if (!a.files.contains(id)) out += " item folder " + id + " appeared with " + std::to_string(files.size()) + " files;";
  for (const auto& t : b.trash)
    if (!a.trash.contains(t)) out += " trash gained " + t + ";";
  for (const auto& t : a.trash)
    if (!b.trash.contains(t)) out += " trash lost " + t + ";";
  if (a.config != b.config) out += " config.json changed;";
  return out;
}

class FaultSweep : public FaultProgram, public ::testing::WithParamInterface<std::string> {
 protected:
  FaultAction action() const {
    FaultAction a = fault_action(GetParam());
    if (!a.run) ADD_FAILURE() << "no action " << GetParam();
    return a;
  }

  // A call on index.json or its temporary file.
  bool on_index(const TracedCall& c) const {
    const std::string index = (p->storage / "index.json").string();
    return c.path.starts_with(index) || c.path2.starts_with(index);
  }

  // One run of the action with `fault` at call `k`; what went wrong, empty when nothing.
  std::vector<std::string> one_case(const FaultAction& act, const Fault& fault, long k, std::string& where) {
    std::vector<std::string> out;
    ++serial;
    shim.arm(FaultMode::count);
    const std::string id = act.prepare(*this);
    const StoreState before = state();
    // What an earlier case broke was reported there.
    const auto known = problems();
    auto add_new = [&](const std::vector<std::string>& found, const std::string& prefix) {
      for (const auto& s : found)
        if (std::find(known.begin(), known.end(), s) == known.end()) out.push_back(prefix + s);
    };
    shim.arm(fault.mode, k, fault.err, fault.no_copy_file_range);
    const ActionRun run = act.run(*this, id);
    const auto hit = shim.call(k);
    shim.arm(FaultMode::count);
    where = hit ? (std::ostringstream() << *hit).str() : "call " + std::to_string(k) + " not reached";
    if (run.reply.status == 0) {
      out.push_back("no reply: the program is gone");
      return out;
    }
    const StoreState after = state();
    const bool ok = act.succeeded(run);
    if (ok) {
      for (auto& s : act.took_effect(*this, run, before, after)) out.push_back("ok answered, but " + s);
      // (With several files, the one that failed is named among the errors.)
      const Json reply = run.reply.json();
      const bool partial = reply.contains("errors") && !reply["errors"].empty();
      if (hit && hit->injected() && hit->flush() && !fault.must_succeed() && !partial)
        out.push_back("a failed flush was answered ok");
      if (hit && hit->injected() && on_index(*hit) && !fault.must_succeed() && !partial)
        out.push_back("a failed index write was answered ok");
    } else {
      if (fault.must_succeed()) out.push_back("answered an error: " + run.reply.body.substr(0, 300));
      if (after != before)
        out.push_back("an error was answered (" + run.reply.body.substr(0, 200) + "), but things changed:" +
                      state_diff(before, after));
      const std::string error = json_str(run.reply.json(), "error");
      // An upload names the file before each file's message. A delete never fails as a
      // whole: the id it could not trash is listed in `failed` of a success.
      const std::size_t at = error.find("Could not save the index: ");
      if (hit && hit->injected() && on_index(*hit) && at != 0 && act.name != "delete" &&
          (at == std::string::npos || !act.name.starts_with("upload") || error.substr(at - 2, 2) != ": "))
        out.push_back("a failed index write answered \"" + error + "\"");
    }
    const auto after_fault = problems();
    add_new(after_fault, "");

    // After a failure, the next run without a fault succeeds and leaves everything whole.
    // (After a success, the next case's runs without a fault show it.)
    if (ok && out.empty()) return out;
    ++serial;
    const std::string next_id = act.prepare(*this);
    const StoreState next_before = state();
    const ActionRun next = act.run(*this, next_id);
    if (!act.succeeded(next)) {
      out.push_back("the next run without a fault failed: " + next.reply.body.substr(0, 300));
    } else {
      for (auto& s : act.took_effect(*this, next, next_before, state()))
        out.push_back("the next run without a fault: " + s);
    }
    for (const auto& s : problems())
      if (std::find(after_fault.begin(), after_fault.end(), s) == after_fault.end() &&
          std::find(known.begin(), known.end(), s) == known.end())
        out.push_back("after the next run: " + s);
    return out;
  }
};

TEST_P(FaultSweep, EveryCallFailingInTurnKeepsEverythingWhole) {
  const FaultAction act = action();
  ASSERT_TRUE(act.run);
  // A few items first, so that index.json is written the way it is in use (copied ranges
  // around the changed entry).
  for (int i = 0; i < 3; ++i) add_text("Earlier item " + std::to_string(i));

  // The calls of one run with no fault, to know what to fail.
  bool first_count = true;
  auto count_run = [&] {
    ++serial;
    shim.arm(FaultMode::count);
    const std::string id = act.prepare(*this);
    const StoreState before = state();
    shim.arm(FaultMode::count);
    const ActionRun run = act.run(*this, id);
    // Later counts follow the cases, whose faults are reported there.
    if (first_count) {
      EXPECT_TRUE(act.succeeded(run)) << run.reply.body;
      EXPECT_EQ(joined(act.took_effect(*this, run, before, state())), "");
      EXPECT_EQ(joined(problems()), "");
    }
    first_count = false;
    return shim.trace();
  };
  const long counted = static_cast<long>(count_run().size());
  ASSERT_GT(counted, 0) << "the shim counted no call of " << act.name;

  std::vector<std::string> failures;
  int cases = 0;
  bool gone = false;
  // One case; false when the run did not reach call k.
  auto sweep = [&](const Fault& fault, long k) {
    std::string where;
    ++cases;
    const auto found = one_case(act, fault, k, where);
    for (const auto& s : found) failures.push_back(act.name + ", " + fault.name() + " at " + where + ": " + s);
    gone = !found.empty() && found.front().find("the program is gone") != std::string::npos;
    return where.find("not reached") == std::string::npos;
  };
  std::vector<Fault> faults = {Fault{FaultMode::fail}};
  // The single upload rides over the other faults already; two files add what one file's
  // failure does to the other.
  if (act.name != "upload of two files")
    faults.insert(faults.end(), {Fault{FaultMode::full}, Fault{FaultMode::short_write}, Fault{FaultMode::eintr}});
  for (const Fault& fault : faults) {
    // Counted again: the calls of a run change a little as the archive grows.
    const auto calls = count_run();
    for (long k = 1; !gone; ++k) {
      const bool known = k <= static_cast<long>(calls.size());
      if (fault.must_succeed() && known &&
          std::none_of(calls.begin(), calls.end(), [&](auto& c) { return c.n == k && c.writes(); }))
        continue;
      if (!sweep(fault, k) && !known) break;
    }
  }
  if (!gone) sweep(Fault{FaultMode::count, 0, true}, 0);

  std::string report;
  for (std::size_t i = 0; i < failures.size() && i < 80; ++i) report += "\n  " + failures[i];
  if (failures.size() > 80) report += "\n  ... and " + std::to_string(failures.size() - 80) + " more";
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures in " << cases << " runs of " << act.name
                                << " (" << counted << " counted calls):" << report;
}

INSTANTIATE_TEST_SUITE_P(Actions, FaultSweep, ::testing::ValuesIn(fault_action_names()), fault_case_name);

// A disk that stops answering (EIO to every call, removals and renames included) from a
// chosen call of a change on, then answers again: the running program, with no restart,
// finishes or undoes what the change left at its next change, so that the failed change
// is absent (or, answered ok, whole), the index agrees with the folders and nothing is
// left behind.
class DeadDisk : public FaultProgram, public ::testing::WithParamInterface<std::string> {};

TEST_P(DeadDisk, TheNextChangeRepairsWhatAFailedUndoLeft) {
  const FaultAction act = fault_action(GetParam());
  ASSERT_TRUE(act.run);
  for (int i = 0; i < 2; ++i) add_text("Earlier item " + std::to_string(i));
  ++serial;
  const std::string first_id = act.prepare(*this);
  shim.arm(FaultMode::count, 0, EIO, false, true);
  ASSERT_TRUE(act.succeeded(act.run(*this, first_id)));
  const long n = shim.calls();
  ASSERT_GT(n, 0);

  std::vector<std::string> failures;
  for (long k = 1; k <= n; ++k) {
    ++serial;
    shim.arm(FaultMode::count);
    const std::string id = act.prepare(*this);
    const StoreState before = state();
    shim.arm(FaultMode::dead, k, EIO, false, true);
    const ActionRun run = act.run(*this, id);
    const auto hit = shim.call(k);
    shim.arm(FaultMode::count);
    const std::string where = act.name + ", dead from " + (hit ? (std::ostringstream() << *hit).str() : "call " + std::to_string(k));
    if (run.reply.status == 0) {
      failures.push_back(where + ": no reply, the program is gone");
      break;
    }
    const bool ok = act.succeeded(run);
    if (ok)
      for (auto& s : act.took_effect(*this, run, before, state())) failures.push_back(where + ": ok answered, but " + s);
    // The next change, before any restart.
    ++serial;
    const std::string next_id = act.prepare(*this);
    const ActionRun next = act.run(*this, next_id);
    const StoreState after = state();
    if (!act.succeeded(next)) {
      failures.push_back(where + ": the next run failed: " + next.reply.body.substr(0, 300));
      continue;
    }
    for (const auto& s : problems()) failures.push_back(where + ", after the next run: " + s);
    if (ok) continue;
    // The failed change is absent: its item as it was, no item of its own.
    if (!id.empty()) {
      const auto item = [](const StoreState& st, const std::string& i) {
        return std::tuple(st.items.count(i) ? st.items.at(i) : "", st.files.count(i) ? st.files.at(i) : std::map<std::string, std::string>{},
                          st.trash.contains(i));
      };
      if (item(before, id) != item(after, id)) failures.push_back(where + ": an error was answered, but the item changed");
    }
    const auto next_ids = reply_ids(next);
    std::set<std::string> named(next_ids.begin(), next_ids.end());
    if (!next_id.empty()) named.insert(next_id);
    for (const auto& made : new_items(before, after))
      if (!named.contains(made)) failures.push_back(where + ": an error was answered, but item " + made + " was made");
  }
  RecordProperty("points", n);
  std::string report;
  for (std::size_t i = 0; i < failures.size() && i < 60; ++i) report += "\n  " + failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures for " << act.name << " (" << n << " counted calls):" << report;
}

INSTANTIATE_TEST_SUITE_P(Actions, DeadDisk,
                         ::testing::Values("update", "delete", "restore", "settings_save", "text", "capture", "rerun"),
                         fault_case_name);

}  // namespace
}  // namespace bc::test

namespace bc::test {
namespace {

class KeptCopies : public FaultProgram {};

// An update answered ok whose last removal (meta.json's old copy) failed: the change's
// record stays until what it kept is gone, so the next change, or else the next start,
// removes it.
TEST_F(KeptCopies, AnOldCopyWhoseRemovalFailedGoesWithTheNextChangeOrStart) {
  const std::string id = add_text("Item with a text");
  const auto update = [&](const std::string& notes) {
    return post_form(p->port, {{"action", "update"}, {"id", id}, {"notes", notes}, {"text", "text " + notes}});
  };
  shim.arm(FaultMode::count, 0, EIO, false, true);
  ASSERT_EQ(update("counted").status, 200);
  long last_unlink = 0;
  for (const auto& c : shim.trace())
    if (c.removes() && fs::path(c.path).parent_path().filename() == id) last_unlink = c.n;
  ASSERT_GT(last_unlink, 0) << "no removal in the item folder was traced";
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "then a start" : "then the next change");
    shim.arm(FaultMode::fail, last_unlink, EIO, false, true);
    const HttpReply r = update(restart ? "second" : "first");
    const auto hit = shim.call(last_unlink);
    shim.arm(FaultMode::count);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(hit && hit->injected() && hit->removes());
    if (restart) {
      p->child.reset();
      ASSERT_TRUE(p->start_again(started_env));
      http_get(p->port, "/api.php?action=list");
    } else {
      add_text("The next change");
    }
    EXPECT_EQ(joined(problems()), "");
    EXPECT_EQ(read_file(p->storage / "items" / id / "content.txt").value_or(""),
              std::string("text ") + (restart ? "second" : "first"));
  }
}

}  // namespace
}  // namespace bc::test
