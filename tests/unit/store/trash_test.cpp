/*
 * Checks that items move between the items and trash folders under a temporary root. trash_item
 * takes a folder out of items and drops its index entry, restore_item moves it back and indexes it
 * again from its meta, and list_trash reports trashed folders newest first. Every move call gets
 * store.lock() and the root. Files are made and read through the TempRoot fixture's put, get and
 * exists helpers. Items are saved through save_item so that they start out indexed, and set_mtime
 * pins folder times so that ordering and the trashed stamp can be checked exactly.
 */
#include "store/trash.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "store/items.hpp"
#include "support/index_copy.hpp"
#include "unit/store/store_fixture.hpp"
#include "support/save_item.hpp"

namespace bc {
namespace {

// Adds a store plus helpers that save a real indexed item, ask the on-disk index about an id, and
// pin a path's times.
class Trash : public testing::TempRoot {
 protected:
  ItemStore store;
  // Returns the new item's id; it uses EXPECT rather than ASSERT because gtest's ASSERT macros
  // only work in functions returning void.
  std::string saved_item(const char* title) {
    Json meta = new_item_meta("text", title, "pasted text");
    EXPECT_TRUE(test::save_item(store, root(), meta).has_value());
    put("items/" + meta["id"].get<std::string>() + "/content.txt", "body");
    return meta["id"];
  }
  // Reads the index from disk on each call, so it sees what the last move wrote, not any cached
  // state.
  bool indexed(const std::string& id) { return load_index(store, root()).count(id) == 1; }
  void set_mtime(const std::string& rel, std::time_t t) {
    // Sets both access and modification time to t with zero nanoseconds; flag 0 follows a symlink
    // at the path.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / rel).c_str(), ts, 0), 0);
  }
};

TEST_F(Trash, MovesTheFolderAndBack) {
  const std::string id = saved_item("one");
  ASSERT_TRUE(trash_item(store.lock(), root(), id));
  EXPECT_FALSE(exists("items/" + id));
  EXPECT_EQ(get("trash/" + id + "/content.txt"), "body");
  // Trashing removes the id's index entry as well as moving the folder.
  EXPECT_FALSE(indexed(id));

  ASSERT_TRUE(restore_item(store.lock(), root(), id));
  EXPECT_FALSE(exists("trash/" + id));
  EXPECT_EQ(get("items/" + id + "/content.txt"), "body");
  ASSERT_TRUE(indexed(id));
  // The restored entry must equal one built afresh from the meta now on disk.
  EXPECT_EQ(load_index(store, root()).at(id), make_index_entry(*load_meta(root(), id)));
}

TEST_F(Trash, RefusesWhatItCannotMove) {
  const std::string id = saved_item("one");
  // Empty, path-escaping, upper-case and unknown ids are each refused in both directions.
  const char* bad_ids[] = {"", "../items", "20250307-140509-0A9F3C", "20250307-140509-0a9f3c"};
  for (const char* bad : bad_ids) {
    EXPECT_FALSE(trash_item(store.lock(), root(), bad)) << bad;
    EXPECT_FALSE(restore_item(store.lock(), root(), bad)) << bad;
  }
  // A plain file where the item folder would be is refused too, and no refusal creates the trash
  // folder.
  put("items/20250307-140509-0a9f3d", "a file, not a folder");
  EXPECT_FALSE(trash_item(store.lock(), root(), "20250307-140509-0a9f3d"));
  EXPECT_TRUE(indexed(id));
  EXPECT_FALSE(exists("trash"));
}

TEST_F(Trash, ASecondTrashingOfOneIdGetsTheTimeAppended) {
  const std::string id = saved_item("first");
  ASSERT_TRUE(trash_item(store.lock(), root(), id));
  // Recreates items/id by hand so that trash/id is already taken; this copy has no index entry.
  put("items/" + id + "/meta.json", R"({"title":"second"})");  // same id again, never indexed
  ASSERT_TRUE(trash_item(store.lock(), root(), id));                  // no index entry: still a success
  const auto rows = list_trash(root());
  ASSERT_EQ(rows.size(), 2u);
  std::string longer;
  for (const Json& r : rows)
    if (r["id"] != id) longer = r["id"];
  // The second folder is named id plus "-" plus six time digits (HHMMSS, as the next test builds
  // them): 7 extra characters.
  ASSERT_EQ(longer.size(), id.size() + 7);
  EXPECT_EQ(longer.substr(0, id.size() + 1), id + "-");
  EXPECT_EQ(get("trash/" + longer + "/meta.json"), R"({"title":"second"})");
  // The suffixed name is not an item id, so it cannot be restored under that name.
  EXPECT_FALSE(restore_item(store.lock(), root(), longer));
}

TEST_F(Trash, AFailedMoveLeavesTheItemAndItsFolderTime) {
  const std::string id = saved_item("one");
  // Every name the move could take is occupied, for the next few seconds.
  put("trash/" + id + "/x", "");
  const std::time_t now = std::time(nullptr);
  // Covers five seconds, from now to now+4, so the clock cannot move past every occupied name
  // during the call.
  for (std::time_t t = now; t < now + 5; ++t)
    put("trash/" + id + "-" + local_time_text(t, "%H%M%S") + "/x", "");
  // An old, fixed mtime shows afterwards whether the failed move touched the folder at all.
  set_mtime("items/" + id, 1600000000);
  EXPECT_FALSE(trash_item(store.lock(), root(), id));
  EXPECT_EQ(get("items/" + id + "/content.txt"), "body");
  EXPECT_TRUE(indexed(id));
  struct stat st {};
  ASSERT_EQ(::lstat((root() / "items" / id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

TEST_F(Trash, RestoreNeverReplacesAnItem) {
  const std::string id = saved_item("one");
  ASSERT_TRUE(trash_item(store.lock(), root(), id));
  put("items/" + id + "/other.txt", "new");
  EXPECT_FALSE(restore_item(store.lock(), root(), id));
  EXPECT_TRUE(exists("trash/" + id + "/content.txt"));
  EXPECT_EQ(get("items/" + id + "/other.txt"), "new");
  std::filesystem::remove_all(root() / "items" / id);
  // Restore checks only that the name exists, not what it holds.
  std::filesystem::create_directory(root() / "items" / id);  // even an empty folder stays
  EXPECT_FALSE(restore_item(store.lock(), root(), id));
  EXPECT_TRUE(exists("trash/" + id));
}

// A meta that does not parse still lets the folder move; only the index entry is skipped.
TEST_F(Trash, RestoreOfABrokenMetaMovesButDoesNotIndex) {
  const std::string id = "20250307-140509-0a9f3c";
  put("trash/" + id + "/meta.json", "{broken");
  std::filesystem::create_directories(root() / "items");
  EXPECT_TRUE(restore_item(store.lock(), root(), id));
  EXPECT_TRUE(exists("items/" + id + "/meta.json"));
  EXPECT_FALSE(indexed(id));
}

// With no items folder, restore fails and leaves the trashed folder in place.
TEST_F(Trash, RestoreDoesNotCreateTheItemsFolder) {
  const std::string id = "20250307-140509-0a9f3c";
  put("trash/" + id + "/meta.json", "{}");
  EXPECT_FALSE(restore_item(store.lock(), root(), id));
  EXPECT_TRUE(exists("trash/" + id));
}

// Opening a FIFO with no writer would block on a plain open, so the test hangs if list_trash reads
// it that way; the row falls back to title = id and type "".
TEST_F(Trash, AMetaThatIsAPipeListsWithTheDefaults) {
  const std::string id = "20250307-140509-0a9f3c";
  std::filesystem::create_directories(root() / "trash" / id);
  ASSERT_EQ(::mkfifo((root() / "trash" / id / "meta.json").c_str(), 0600), 0);  // no writer ever
  const auto rows = list_trash(root());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], id);
  EXPECT_EQ(rows[0]["type"], "");
}

TEST_F(Trash, ListsFoldersNewestFirstWithDefaults) {
  // An absent trash folder lists as empty.
  EXPECT_TRUE(list_trash(root()).empty());
  put("trash/20250101-000000-000001/meta.json",
      R"({"title":"","type":"url","created":"2025-01-01T00:00:00+00:00","extra":1})");
  put("trash/20250101-000000-000002/meta.json", "{broken");
  put("trash/20250101-000000-000003/meta.json", "\xEF\xBB\xBF{\"title\":\"bom\"}");  // no BOM skipping here
  put("trash/20250101-000000-000004/meta.json", R"({"title":null,"type":5})");
  // A folder name with an invalid byte still lists, its id passed through lossy UTF-8; plain files
  // are left out.
  put("trash/name\xff/x", "");
  put("trash/plain-file", "x");
  set_mtime("trash/20250101-000000-000001", 1700000300);
  set_mtime("trash/20250101-000000-000002", 1700000100);
  set_mtime("trash/20250101-000000-000003", 1700000200);
  set_mtime("trash/20250101-000000-000004", 1700000400);
  set_mtime("trash/name\xff", 1600000000);
  const auto rows = list_trash(root());
  // By mtime: 000004 (…400), 000001 (…300), 000003 (…200), 000002 (…100), then name\xff.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(dump_compact(rows[0]).substr(0, 70),
            R"({"id":"20250101-000000-000004","title":null,"type":5,"created":"","tra)");
  // An empty title is kept rather than replaced by the id, and unknown keys such as "extra" are
  // dropped.
  EXPECT_EQ(rows[1]["title"], "");
  EXPECT_EQ(rows[1]["type"], "url");
  EXPECT_EQ(rows[1]["created"], "2025-01-01T00:00:00+00:00");
  EXPECT_FALSE(rows[1].contains("extra"));
  // The leading BOM makes the meta unparsable, so the title falls back to the id.
  EXPECT_EQ(rows[2]["title"], "20250101-000000-000003");
  EXPECT_EQ(rows[3]["title"], "20250101-000000-000002");
  EXPECT_EQ(rows[3]["type"], "");
  EXPECT_EQ(rows[4]["id"], "name\uFFFD");
  EXPECT_EQ(testing::keys_of(rows[0]),
            (std::vector<std::string>{"id", "title", "type", "created", "trashed"}));

  // `trashed` is the local time of the folder's modification, as now_stamp writes times.
  std::time_t t = 1700000400;
  // Rebuilds the expected local time of mtime 1700000400 the same way now_stamp writes it.
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const std::string trashed = rows[0]["trashed"];
  EXPECT_EQ(trashed.substr(0, 19), buf);
  // 25 = 19 for the date and time plus 6 for the "+HH:MM" offset.
  EXPECT_EQ(trashed.size(), 25u);
}

// The comparison is a strict ordering: larger trashed text first, equal values not before each
// other, a row without trashed after every row that has it.
TEST(Orderings, TrashedNewestFirst) {
  const Json hi = Json{{"trashed", "2"}};
  const Json lo = Json{{"trashed", "1"}};
  EXPECT_TRUE(cmp_trashed_newest(hi, lo));
  EXPECT_FALSE(cmp_trashed_newest(lo, hi));
  EXPECT_FALSE(cmp_trashed_newest(hi, hi));
  EXPECT_TRUE(cmp_trashed_newest(lo, Json::object()));  // no trashed sorts last
}

}  // namespace
}  // namespace bc
