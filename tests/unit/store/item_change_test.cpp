#include "store/item_change.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/owner_lock.hpp"

#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "store/items.hpp"
#include "store/trash.hpp"
#include "support/index_copy.hpp"
#include "support/save_item.hpp"
#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
long gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class Changes : public testing::TempRoot {
 protected:
  ItemStore store;

  std::string saved(const char* title) {
    Json meta = new_item_meta("text", title, "pasted text");
    EXPECT_TRUE(test::save_item(store, root(), meta));
    return meta["id"];
  }
  // What a process killed in the middle of a change leaves: its record.
  void cut_off(const char* kind, const std::string& id, long pid) { cut_off(kind, id, std::to_string(pid)); }
  void cut_off(const char* kind, const std::string& id, const std::string& owner) {
    put(".changes/" + std::string(kind) + "-" + id + "-" + owner, "");
  }
  std::optional<Json> indexed(const std::string& id) {
    const ItemIndex index = load_index(store, root());
    auto it = index.find(id);
    return it == index.end() ? std::nullopt : std::optional<Json>(it->second);
  }
  void repair() {
    const StoreLock held = store.lock();
    ASSERT_TRUE(repair_changes(held, root()));
  }
  bool exists(const fs::path& rel) const { return fs::exists(root() / rel); }
};

TEST_F(Changes, StartFinishesWhatAKillCutOff) {
  const long dead = gone_pid();
  // A new item that never got its record: gone with its folder.
  const std::string made = new_item_id();
  put("items/" + made + "/original.txt", "the user's file");
  put("items/" + made + "/content.txt", "text");
  cut_off("create", made, dead);
  // An update whose meta.json was saved but not its index entry.
  const std::string edited = saved("before");
  Json meta = *load_meta(root(), edited);
  meta["title"] = "after";
  put("items/" + edited + "/meta.json", dump_pretty(meta));
  put("items/" + edited + "/meta.json.tmp-" + std::to_string(dead) + "-3", "{half");
  cut_off("update", edited, dead);
  // A delete whose folder reached the trash but whose entry stayed.
  const std::string trashed = saved("trashed");
  fs::create_directories(root() / "trash");
  fs::rename(root() / "items" / trashed, root() / "trash" / trashed);
  cut_off("trash", trashed, dead);
  // A restore whose folder came back but was not indexed again.
  const std::string restored = saved("restored");
  Json restored_meta = *load_meta(root(), restored);
  {
    const StoreLock held = store.lock();
    ASSERT_TRUE(index_remove(held, root(), restored));
  }
  cut_off("restore", restored, dead);
  // An upload part of the dead process, and one of this process.
  put(".incoming/up-" + std::to_string(dead) + "-0000abcd", "part");
  const std::string own_part = ".incoming/up-" + own_token() + "-0000abcd";
  put(own_part, "part");
  put("index.json.tmp-" + std::to_string(dead) + "-1", "{");

  repair();

  EXPECT_FALSE(exists("items/" + made));
  EXPECT_FALSE(indexed(made));
  ASSERT_TRUE(indexed(edited));
  EXPECT_EQ((*indexed(edited))["title"], "after");
  EXPECT_FALSE(exists("items/" + edited + "/meta.json.tmp-" + std::to_string(dead) + "-3"));
  EXPECT_FALSE(indexed(trashed));
  EXPECT_TRUE(exists("trash/" + trashed));
  ASSERT_TRUE(indexed(restored));
  EXPECT_EQ(*indexed(restored), make_index_entry(restored_meta));
  EXPECT_FALSE(exists(".incoming/up-" + std::to_string(dead) + "-0000abcd"));
  EXPECT_TRUE(exists(own_part));
  EXPECT_FALSE(exists("index.json.tmp-" + std::to_string(dead) + "-1"));
  EXPECT_TRUE(fs::is_empty(root() / ".changes"));
}

TEST_F(Changes, StartKeepsACreatedItemThatHasItsRecordAndLeavesLiveChanges) {
  const long dead = gone_pid();
  const std::string made = saved("made");
  // A change of a process still running is not this start's to repair.
  const std::string other = saved("other");
  const StoreLock held = store.lock();
  ASSERT_TRUE(index_remove(held, root(), made));
  cut_off("create", made, dead);
  ASSERT_TRUE(index_remove(held, root(), other));
  cut_off("update", other, ::getppid());
  ASSERT_TRUE(repair_changes(held, root()));
  const ItemIndex index = load_index(store, root());
  EXPECT_EQ(index.count(made), 1u);
  EXPECT_EQ(index.count(other), 0u);
  EXPECT_TRUE(exists(".changes/update-" + other + "-" + std::to_string(::getppid())));
}

TEST_F(Changes, DroppedChangePutsEveryFileBack) {
  const std::string id = saved("kept");
  const fs::path dir = root() / "items" / id;
  const std::string meta_before = *read_file(dir / "meta.json");
  {
    auto change = ItemChange::begin(store, root(), id, ItemChange::Kind::update);
    ASSERT_TRUE(change);
    ASSERT_TRUE(change->write(dir / "meta.json", "{}"));
    ASSERT_TRUE(change->write(dir / "content.txt", "new text"));
    EXPECT_EQ(*read_file(dir / "meta.json"), "{}");
  }
  EXPECT_EQ(*read_file(dir / "meta.json"), meta_before);
  EXPECT_FALSE(fs::exists(dir / "content.txt"));  // there was none before
  EXPECT_TRUE(fs::is_empty(root() / ".changes"));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "meta.json");

  const std::string fresh = new_item_id();
  {
    auto change = ItemChange::begin(store, root(), fresh, ItemChange::Kind::create);
    ASSERT_TRUE(change);
    ASSERT_TRUE(item_dir(root(), fresh, true));
    put("items/" + fresh + "/original.bin", "bytes");
  }
  EXPECT_FALSE(exists("items/" + fresh));

  auto change = ItemChange::begin(store, root(), id, ItemChange::Kind::update);
  ASSERT_TRUE(change);
  ASSERT_TRUE(change->write(dir / "content.txt", "kept text"));
  change->done();
  EXPECT_EQ(*read_file(dir / "content.txt"), "kept text");
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  EXPECT_TRUE(fs::is_empty(root() / ".changes"));
}


// A process that is gone: no lock file of its token.
constexpr const char* DEAD = "w00000000000000d1";

// The names in an item folder that a writer leaves beside its files.
std::vector<std::string> writer_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (parse_writer_file(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

TEST_F(Changes, AnUpdateCutOffAtAnyStepIsUndoneOrFinishedWhole) {
  struct Case {
    const char* name;
    bool had_text;      // content.txt was there before the update
    bool meta_linked;   // meta.json's old copy was made (a link of it)
    bool meta_renamed;  // the new meta.json is in place
    bool text_kept;     // content.txt's old copy (or mark) is still there
    bool finished;
  };
  const Case cases[] = {
      {"text in place, meta.json not begun", true, false, false, true, false},
      {"a text new to the item in place", false, false, false, true, false},
      {"meta.json kept, the new one not yet renamed", true, true, false, true, false},
      {"meta.json in place", true, true, true, true, true},
      {"the text's old copy already gone", true, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json meta = new_item_meta("text", "before", "pasted text");
    const std::string id = meta["id"];
    const fs::path dir = root() / "items" / id;
    if (c.had_text) put("items/" + id + "/content.txt", "old text");
    ASSERT_TRUE(test::save_item(store, root(), meta));
    const std::string old_meta = *read_file(dir / "meta.json");
    cut_off("update", id, std::string(DEAD));
    // What the killed process left, named as its writes name them.
    const std::string dead(DEAD);
    if (c.text_kept) {
      if (c.had_text) fs::create_hard_link(dir / "content.txt", dir / ("content.txt.old-" + dead + "-2"));
      else put("items/" + id + "/content.txt.new-" + dead + "-2", "");
    }
    put("items/" + id + "/content.txt.tmp-" + dead + "-1", "new text");
    fs::rename(dir / ("content.txt.tmp-" + dead + "-1"), dir / "content.txt");
    Json after = meta;
    after["title"] = "after";
    if (c.meta_linked) fs::create_hard_link(dir / "meta.json", dir / ("meta.json.old-" + dead + "-4"));
    put("items/" + id + "/meta.json.tmp-" + dead + "-3", dump_pretty(after));
    if (c.meta_renamed) fs::rename(dir / ("meta.json.tmp-" + dead + "-3"), dir / "meta.json");

    repair();

    EXPECT_TRUE(writer_files(dir).empty()) << ::testing::PrintToString(writer_files(dir));
    EXPECT_TRUE(fs::is_empty(root() / ".changes"));
    if (c.finished) {
      EXPECT_EQ(*read_file(dir / "content.txt"), "new text");
      EXPECT_EQ((*load_meta(root(), id))["title"], "after");
    } else {
      EXPECT_EQ(*read_file(dir / "meta.json"), old_meta);
      if (c.had_text) EXPECT_EQ(*read_file(dir / "content.txt"), "old text");
      else EXPECT_FALSE(exists("items/" + id + "/content.txt"));
    }
    ASSERT_TRUE(indexed(id));
    EXPECT_EQ(*indexed(id), make_index_entry(*load_meta(root(), id)));
  }
}

TEST_F(Changes, AWriterIsGoneWhenItsOwnerLockIsFreeWhateverItsId) {
  const std::string id = saved("item");
  const std::string live = "w00000000000000a1";
  fs::create_directories(root() / ".owners");
  const fs::path lock = root() / ".owners" / live;
  put(".owners/" + live, "");
  {
    // Another running process: its lock is held.
    UniqueFd held_lock(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held_lock.get(), LOCK_EX | LOCK_NB), 0);
    cut_off("update", id, live);
    put("items/" + id + "/meta.json.tmp-" + live + "-1", "{half");
    put(".incoming/up-" + live + "-0000abcd", "part");
    put("index.json.tmp-" + live + "-2", "{");
    repair();
    EXPECT_TRUE(exists(".changes/update-" + id + "-" + live));
    EXPECT_TRUE(exists("items/" + id + "/meta.json.tmp-" + live + "-1"));
    EXPECT_TRUE(exists(".incoming/up-" + live + "-0000abcd"));
    EXPECT_TRUE(exists("index.json.tmp-" + live + "-2"));
    // This process's own lock is held for as long as its store lives.
    const fs::path mine = root() / ".owners" / own_token();
    UniqueFd probe(::open(mine.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(probe.get(), 0);
    EXPECT_NE(::flock(probe.get(), LOCK_SH | LOCK_NB), 0);
  }
  // The lock is free: that process is gone, though no process id says so. (A start, with a
  // store of its own, removes the lock's file too.)
  {
    ItemStore next;
    const StoreLock held = next.lock();
    ASSERT_TRUE(repair_changes(held, root()));
  }
  EXPECT_FALSE(exists(".changes/update-" + id + "-" + live));
  EXPECT_FALSE(exists("items/" + id + "/meta.json.tmp-" + live + "-1"));
  EXPECT_FALSE(exists(".incoming/up-" + live + "-0000abcd"));
  EXPECT_FALSE(exists("index.json.tmp-" + live + "-2"));
  EXPECT_FALSE(exists(".owners/" + live));
  // Names of an older version carry a process id: this process's own id is not a writer of
  // them (as the first process of a container, every start has the killed one's id).
  const std::string own = std::to_string(::getpid());
  cut_off("update", id, ::getpid());
  put("items/" + id + "/meta.json.tmp-" + own + "-1", "{half");
  put(".incoming/up-" + own + "-0000abcd", "part");
  repair();
  EXPECT_FALSE(exists(".changes/update-" + id + "-" + own));
  EXPECT_FALSE(exists("items/" + id + "/meta.json.tmp-" + own + "-1"));
  EXPECT_FALSE(exists(".incoming/up-" + own + "-0000abcd"));
}

TEST_F(Changes, AChangeLeftUnfinishedIsUndoneByTheNextOne) {
  const std::string id = saved("before");
  const fs::path dir = root() / "items" / id;
  put("items/" + id + "/content.txt", "old text");
  const std::string old_meta = *read_file(dir / "meta.json");
  // An update of this process whose undo failed: the new text in place, its old copy kept.
  const std::string record = "update-" + id + "-" + own_token();
  put(".changes/" + record, "");
  fs::create_hard_link(dir / "content.txt", dir / ("content.txt.old-" + own_token() + "-900"));
  put("items/" + id + "/content.txt.tmp-" + own_token() + "-901", "unacknowledged");
  fs::rename(dir / ("content.txt.tmp-" + own_token() + "-901"), dir / "content.txt");
  store.add_left_change({root(), record, true, {}});
  // While it cannot be dealt with (its record cannot be removed), changes are refused.
  fs::remove(root() / ".changes" / record);
  fs::create_directories(root() / ".changes" / record / "in-the-way");
  {
    auto held = lock_for_change(store, root());
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().message.starts_with(LEFT_CHANGE_FAILED)) << held.error().message;
  }
  fs::remove_all(root() / ".changes" / record);
  put(".changes/" + record, "");
  {
    auto held = lock_for_change(store, root());
    ASSERT_TRUE(held) << held.error().message;
  }
  EXPECT_EQ(*read_file(dir / "content.txt"), "old text");
  EXPECT_EQ(*read_file(dir / "meta.json"), old_meta);
  EXPECT_TRUE(writer_files(dir).empty());
  EXPECT_TRUE(fs::is_empty(root() / ".changes"));
  EXPECT_TRUE(store.left_changes(root()).empty());
}

TEST_F(Changes, AMissingIndexIsRebuiltFromTheFoldersNotTakenAsEmpty) {
  const std::string a = saved("a"), b = saved("b"), c = saved("c");
  fs::remove(root() / "index.json");
  cut_off("update", b, gone_pid());
  repair();
  for (const std::string& id : {a, b, c}) {
    ASSERT_TRUE(indexed(id)) << id;
    EXPECT_EQ(*indexed(id), make_index_entry(*load_meta(root(), id)));
  }
}

}  // namespace
}  // namespace bc
