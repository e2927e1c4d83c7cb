#include "store/item_change.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
  void cut_off(const char* kind, const std::string& id, long pid) {
    put(".changes/" + std::string(kind) + "-" + id + "-" + std::to_string(pid), "");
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
  const std::string own_part = ".incoming/up-" + std::to_string(::getpid()) + "-0000abcd";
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
    auto change = ItemChange::begin(root(), id, ItemChange::Kind::update);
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
    auto change = ItemChange::begin(root(), fresh, ItemChange::Kind::create);
    ASSERT_TRUE(change);
    ASSERT_TRUE(item_dir(root(), fresh, true));
    put("items/" + fresh + "/original.bin", "bytes");
  }
  EXPECT_FALSE(exists("items/" + fresh));

  auto change = ItemChange::begin(root(), id, ItemChange::Kind::update);
  ASSERT_TRUE(change);
  ASSERT_TRUE(change->write(dir / "content.txt", "kept text"));
  change->done();
  EXPECT_EQ(*read_file(dir / "content.txt"), "kept text");
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  EXPECT_TRUE(fs::is_empty(root() / ".changes"));
}

}  // namespace
}  // namespace bc
