// The order of the system calls of a change, as the fault shim traces them, for power-safe
// storage: each file is flushed before it is renamed into place, the folder that holds the
// new name is flushed before the reply (for a new or moved folder, both parents), and an
// uploaded file is flushed before its record is written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/fault_actions.hpp"

namespace bc::test {
namespace {

std::string parent(const std::string& path) { return fs::path(path).parent_path().string(); }

// Index of the first folder flush of `dir` in calls[from, to), or -1.
long folder_flush(const std::vector<TracedCall>& calls, const std::string& dir, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < calls.size(); ++i)
    if (calls[i].flush() && calls[i].dir && calls[i].path == dir && !calls[i].result.starts_with("-1")) return long(i);
  return -1;
}

// What breaks the power-safe order in `calls` (the reply came at calls[reply]).
std::vector<std::string> order_problems(const std::vector<TracedCall>& calls, std::size_t reply) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < reply; ++i) {
    const TracedCall& c = calls[i];
    if (c.result.starts_with("-1")) continue;
    // A writer's lock holds nothing acknowledged: after a power cut its file missing and
    // its file free both say that its owner is gone, which is then true.
    if (fs::path(c.path).filename() == ".owners" || fs::path(c.path).parent_path().filename() == ".owners")
      continue;
    const bool is_rename = c.call.starts_with("rename");
    if (is_rename && !fs::is_directory(c.path2)) {
      // The data of the file reached the disk after its last write and before its rename.
      long last_write = -1, flushed = -1;
      for (std::size_t j = 0; j < i; ++j) {
        if (calls[j].path != c.path) continue;
        if (calls[j].writes() || calls[j].call.starts_with("open")) last_write = long(j);
        if (calls[j].flush() && !calls[j].dir) flushed = long(j);
      }
      if (flushed < 0 || flushed < last_write)
        out.push_back("renamed before it was flushed: " + c.path + " -> " + c.path2);
      if (folder_flush(calls, parent(c.path2), i + 1, reply) < 0)
        out.push_back("the folder " + parent(c.path2) + " was not flushed after the rename to " + c.path2 +
                      " and before the reply");
    } else if (is_rename) {
      for (const std::string& dir : {parent(c.path), parent(c.path2)})
        if (folder_flush(calls, dir, i + 1, reply) < 0)
          out.push_back("the folder " + dir + " was not flushed after the folder move " + c.path + " -> " + c.path2 +
                        " and before the reply");
    } else if (c.call.starts_with("mkdir") && fs::path(c.path).filename() != ".incoming") {
      // (The folder of upload parts holds nothing acknowledged: a part is flushed where it
      // ends up.)
      if (folder_flush(calls, parent(c.path), i + 1, reply) < 0)
        out.push_back("the folder " + parent(c.path) + " was not flushed after the new folder " + c.path +
                      " was made and before the reply");
    }
  }
  return out;
}

// The uploaded file in the item folder was on the disk before meta.json was renamed into
// place: flushed where it is, or flushed under the name it was renamed from.
std::vector<std::string> upload_problems(const std::vector<TracedCall>& calls, std::size_t reply,
                                         const fs::path& folder, const std::string& stored) {
  const std::string file = (folder / stored).string(), meta = (folder / "meta.json").string();
  long meta_at = -1;
  for (std::size_t i = 0; i < reply; ++i)
    if (calls[i].call.starts_with("rename") && calls[i].path2 == meta && !calls[i].result.starts_with("-1"))
      meta_at = long(i);
  if (meta_at < 0) return {"meta.json of the upload was never renamed into place before the reply"};
  for (long i = meta_at - 1; i >= 0; --i) {
    const TracedCall& c = calls[std::size_t(i)];
    if (c.flush() && !c.dir && c.path == file) return {};
    if (c.call.starts_with("rename") && c.path2 == file && !c.result.starts_with("-1")) {
      long last_write = -1, flushed = -1;
      for (long j = 0; j < i; ++j) {
        const TracedCall& d = calls[std::size_t(j)];
        if (d.path != c.path) continue;
        if (d.writes()) last_write = j;
        if (d.flush() && !d.dir) flushed = j;
      }
      if (flushed >= 0 && flushed > last_write) return {};
      return {"the uploaded file " + file + " was renamed from " + c.path + " without a flush after its last write"};
    }
  }
  return {"the uploaded file " + file + " was not flushed before its meta.json was written"};
}

class CallOrder : public FaultProgram, public ::testing::WithParamInterface<std::string> {};

TEST_P(CallOrder, FilesAndFoldersAreFlushedInPowerSafeOrder) {
  const FaultAction act = fault_action(GetParam());
  ASSERT_TRUE(act.run);
  ++serial;
  const std::string id = act.prepare(*this);
  shim.arm(FaultMode::count);
  const ActionRun run = act.run(*this, id);
  shim.mark("reply");
  ASSERT_TRUE(act.succeeded(run)) << run.reply.body;
  const auto calls = shim.trace();
  std::size_t reply = 0;
  while (reply < calls.size() && calls[reply].call != "MARK") ++reply;
  std::string listing;
  for (std::size_t i = 0; i < calls.size(); ++i) listing += "\n  " + (std::ostringstream() << calls[i]).str();

  std::vector<std::string> wrong = order_problems(calls, reply);
  bool renamed = false;
  for (std::size_t i = 0; i < reply; ++i) renamed = renamed || calls[i].call.starts_with("rename");
  EXPECT_TRUE(renamed) << "the trace holds no rename at all:" << listing;
  if (act.name == "upload") {
    const std::string up = reply_ids(run).at(0);
    const Json meta = meta_of(p->storage, up).value_or(Json::object());
    const std::string stored = json_str(meta["files"], "original");
    EXPECT_FALSE(stored.empty()) << dump_compact(meta);
    for (auto& s : upload_problems(calls, reply, p->storage / "items" / up, stored)) wrong.push_back(s);
  }
  EXPECT_TRUE(wrong.empty()) << act.name << ":" << joined(wrong) << "\nthe calls:" << listing;
}

INSTANTIATE_TEST_SUITE_P(Actions, CallOrder, ::testing::Values("update", "delete", "settings_save", "upload"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace bc::test
