/*
 * Tests of the index writers. Each test changes the index through index_upsert or index_remove
 * while holding store.lock(), then checks three things: the exact text of index.json, what
 * load_index reads back, and any index.json.broken-* entries set aside. replace_index stands in
 * for another program by renaming a new file into place. Between writes, the fixture's single
 * ItemStore keeps whatever it has cached, so several tests compare that cache against what a fresh
 * read of the file gives.
 */
#include "store/index_write.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "store/index_read.hpp"
#include "store/items.hpp"
#include "unit/store/store_fixture.hpp"
#include "support/index_copy.hpp"
#include "support/save_item.hpp"

namespace bc {
namespace {

// Fixture whose temporary root holds index.json, the items folders and whatever a writer sets
// aside.
class Index : public testing::TempRoot {
 protected:
  // Shared by every write and read in a test, so later loads may come from what earlier writers
  // cached.
  ItemStore store;
  // Writes index.json the way an outside writer does: a new file renamed into place.
  void replace_index(std::string_view text) { testing::replace_file(root(), "index.json", text); }
  // Names in the root starting with index.json.broken-, in directory order; empty means nothing
  // was set aside.
  std::vector<std::string> broken_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root()))
      if (e.path().filename().string().starts_with("index.json.broken-"))
        out.push_back(e.path().filename().string());
    return out;
  }
};

// Expected order: newest created first, so the two 2024-03-01 entries come first (000001 before
// 000002), then 2024-01-01, and the entry without created last.
TEST_F(Index, WritesNewestFirstAsPrettyJson) {
  ItemIndex index;
  index["20240101-000000-000003"] = Json{{"created", "2024-01-01T00:00:00+00:00"}};
  index["20240101-000000-000001"] = Json{{"created", "2024-03-01T00:00:00+00:00"}, {"tags", Json::array()}};
  index["20240101-000000-000002"] = Json{{"created", "2024-03-01T00:00:00+00:00"}, {"files", Json::object()}};
  index["20240101-000000-000000"] =
      Json{{"title", "no date \u00fc"}, {"k", Json{{"a", Json::array({1, 2})}}}};
  Json expected = Json::object();
  for (const char* id : {"20240101-000000-000001", "20240101-000000-000002", "20240101-000000-000003",
                         "20240101-000000-000000"})
    expected[id] = index[id];
  // Inserted in the reverse of the expected order, so the file's order can only come from the
  // writer's sorting.
  for (const char* id : {"20240101-000000-000000", "20240101-000000-000003", "20240101-000000-000002",
                         "20240101-000000-000001"})
    ASSERT_TRUE(index_upsert(store.lock(), root(), id, index[id]));
  EXPECT_EQ(get("index.json"), dump_pretty(expected));
  EXPECT_EQ(render_index(index), dump_pretty(expected));
  EXPECT_EQ(load_index(store, root()), index);
  for (const auto& [id, entry] : index) ASSERT_TRUE(index_remove(store.lock(), root(), id));
  // Removing every entry leaves the compact "{}", not a pretty form with line breaks.
  EXPECT_EQ(get("index.json"), "{}");
}

TEST_F(Index, SavingIntoAMissingFolderFailsAndMakesNothing) {
  const auto missing = root() / "nowhere";
  const auto saved = index_upsert(store.lock(), missing, "a", Json::object());
  ASSERT_FALSE(saved);
  // The writer's error message begins with INDEX_WRITE_FAILED, and the failed save must not create
  // the missing folder.
  EXPECT_TRUE(saved.error().message.starts_with(INDEX_WRITE_FAILED)) << saved.error().message;
  EXPECT_FALSE(exists("nowhere"));
}

TEST_F(Index, UpsertAndRemove) {
  index_upsert(store.lock(), root(), "b", Json{{"v", 1}});
  index_upsert(store.lock(), root(), "a", Json{{"v", 2}});
  // Upserting an existing id replaces its entry, so the index still has two keys.
  index_upsert(store.lock(), root(), "b", Json{{"v", 3}});
  ItemIndex index = load_index(store, root());
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("b")["v"], 3);
  index_remove(store.lock(), root(), "b");
  // Removing an id that is not in the index changes nothing.
  index_remove(store.lock(), root(), "missing");
  index = load_index(store, root());
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.count("a"), 1u);
  // What the writers left in the cache is what the file holds, in the one layout.
  EXPECT_EQ(parse_json(get("index.json")).value(), Json(index));
  // A nested empty object inside a list must render the same way whether the writer produces it or
  // render_index does.
  index_upsert(store.lock(), root(), "c", Json{{"created", "2030"}, {"list", Json::array({1, Json::object()})}});
  EXPECT_EQ(get("index.json"), render_index(load_index(store, root())));
}

// index.json is the pretty form whoever wrote it before: a writer renders anew each entry
// whose text another program wrote in some other form, and the file holds what it held.
TEST_F(Index, AWriterLeavesThePrettyFormWhoeverWroteTheFile) {
  // Text as another program might write it: compact and spaced members, 1.50 and 1E2, escapes, a
  // duplicate key, empty containers with spaces inside, entries that are not objects, and entries
  // already in the pretty form.
  const std::string outside =
      R"({"20240101-000000-000001":{"created":"2024-01-01","title":"Compact","tags":["a","b"]},)"
      R"("20240101-000000-000002": {"created":"2024-01-02", "n":1.50, "e":1E2, "s":"caf\u00e9 \/ \u001F"},)"
      R"("20240101-000000-000003":{"title":"first","title":"twice","k":{ },"l":[ ]},)"
      "\"20240101-000000-000004\": {\n    \"created\": \"2024-01-04\",\n    \"title\": \"Pretty\"\n  },"
      R"("20240101-000000-000005":"not an object", "20240101-000000-000006":[1,-0,{"a":null}],)"
      "\"20240101-000000-000007\": {\n    \"created\": \"2024-01-07\"\n  }}";
  const Json restored{{"created", "2024-01-09"}, {"title", "Back"}};
  const Json updated{{"created", "2024-01-04"}, {"title", "New"}};
  // Each change is paired with the same edit applied to the expected ItemIndex.
  const struct {
    const char* what;
    std::function<void()> change;
    std::function<void(ItemIndex&)> on_content;
  } changes[] = {
      {"a delete", [&] { ASSERT_TRUE(index_remove(store.lock(), root(), "20240101-000000-000001")); },
       [](ItemIndex& i) { i.erase("20240101-000000-000001"); }},
      {"a restore", [&] { ASSERT_TRUE(index_upsert(store.lock(), root(), "20240101-000000-000009", restored)); },
       [&](ItemIndex& i) { i["20240101-000000-000009"] = restored; }},
      {"an update", [&] { ASSERT_TRUE(index_upsert(store.lock(), root(), "20240101-000000-000004", updated)); },
       [&](ItemIndex& i) { i["20240101-000000-000004"] = updated; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // Put the outside text back before each case, so no case sees the writes of another.
    replace_index(outside);
    ItemIndex want = load_index(store, root());
    // Seven keys: the duplicate "title" lives inside one entry, so it does not add a key.
    ASSERT_EQ(want.size(), 7u);
    c.change();
    c.on_content(want);
    EXPECT_EQ(get("index.json"), render_index(want));
    EXPECT_EQ(load_index(store, root()), want);
  }
}

// Keys k100 to k159 all have three digits, so their text order matches the order they are added;
// rows must come back as exactly the first n of them.
TEST_F(Index, ReadersNeverSeeAPartOfAChange) {
  // Entries only ever get added, so every snapshot a reader takes, in order, holds at
  // least what the one before held, and exactly what some version of the file held.
  constexpr int N = 60;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < N; ++i) index_upsert(store.lock(), root(), "k" + std::to_string(100 + i), Json{{"v", i}});
    done = true;
  });
  std::size_t seen = 0, loads = 0;
  // Loop until the writer finishes, but always load at least once, even if the writer finished
  // first.
  while (!done || loads == 0) {
    const auto snap = load_index_shared(store, root());
    ASSERT_GE(snap->rows.size(), seen);
    seen = snap->rows.size();
    std::size_t i = 0;
    for (const IndexEntry& e : snap->rows) ASSERT_EQ(e.row->id, "k" + std::to_string(100 + i++));
    ++loads;
  }
  writer.join();
  EXPECT_EQ(load_index_shared(store, root())->rows.size(), static_cast<std::size_t>(N));
}

TEST_F(Index, AWriterRebuildsABrokenIndexInsteadOfDroppingItems) {
  Json a = new_item_meta("text", "first", "");
  Json b = new_item_meta("text", "second", "");
  ASSERT_TRUE(test::save_item(store, root(), a).has_value());
  ASSERT_TRUE(test::save_item(store, root(), b).has_value());
  // A folder whose name is not an item id, which the rebuild must skip; that is why three entries
  // are expected.
  put("items/not-an-id/meta.json", R"({"id":"not-an-id"})");
  const std::string garbage = "{\"truncated\": ";
  replace_index(garbage);
  // A reader that meets garbage reports no items and leaves the file where it is; only a writer
  // sets it aside.
  EXPECT_TRUE(load_index(store, root()).empty());  // readers see no items
  EXPECT_TRUE(broken_files().empty());             // and change nothing

  Json c = new_item_meta("text", "third", "");
  ASSERT_TRUE(test::save_item(store, root(), c).has_value());
  const ItemIndex index = load_index(store, root());
  EXPECT_EQ(index.size(), 3u);
  for (const Json* m : {&a, &b, &c}) {
    const std::string id = (*m)["id"];
    ASSERT_EQ(index.count(id), 1u);
    EXPECT_EQ(index.at(id), make_index_entry(*m));
  }
  const auto kept = broken_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(get(kept[0]), garbage);

  // A second breakage in the same second does not overwrite the first one kept aside.
  replace_index("not json");
  index_remove(store.lock(), root(), c["id"].get<std::string>());
  EXPECT_EQ(load_index(store, root()).size(), 2u);
  EXPECT_EQ(broken_files().size(), 2u);
}

TEST_F(Index, AnUnreadableIndexIsKeptAsideToo) {
  Json a = new_item_meta("text", "first", "");
  ASSERT_TRUE(test::save_item(store, root(), a).has_value());
  std::filesystem::remove(root() / "index.json");
  // A folder with something inside sits where the file should be. After the rebuild it is found
  // under the broken name with its contents intact.
  std::filesystem::create_directories(root() / "index.json" / "inner");  // cannot be read as a file
  EXPECT_TRUE(load_index(store, root()).empty());
  Json b = new_item_meta("text", "second", "");
  ASSERT_TRUE(test::save_item(store, root(), b).has_value());
  EXPECT_EQ(load_index(store, root()).size(), 2u);
  const auto kept = broken_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(root() / kept[0] / "inner"));
}

TEST_F(Index, AWriterWithoutADescriptorToSpareLeavesTheIndexAlone) {
  Json a = new_item_meta("text", "first", "");
  Json b = new_item_meta("text", "second", "");
  ASSERT_TRUE(test::save_item(store, root(), a).has_value());
  ASSERT_TRUE(test::save_item(store, root(), b).has_value());
  const std::string before = get("index.json");
  Json c = new_item_meta("text", "third", "");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Cap open descriptors at 256 or lower, then open /dev/null until that fails, so the writer
  // below has no descriptor left.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  // Save errno before closing or resetting the limit, and check it only afterwards, so a failed
  // assertion never returns with the limit lowered and the descriptors still open.
  const int err = errno;
  index_upsert(store.lock(), root(), c["id"].get<std::string>(), make_index_entry(c));
  index_remove(store.lock(), root(), a["id"].get<std::string>());
  for (int fd : fds) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(err, EMFILE);
  // A writer that cannot open files leaves index.json as it was and sets nothing aside; it does
  // not treat the index as broken.
  EXPECT_EQ(get("index.json"), before);
  EXPECT_TRUE(broken_files().empty());
  EXPECT_EQ(load_index(store, root()).size(), 2u);
}

}  // namespace
}  // namespace bc
