/*
 * Tests facets, which counts categories, tags, types and keywords across the index, and
 * store_stats, which also sums sizes, disk use and trash. It also tests dir_size, which walks a
 * folder tree. The Facets fixture saves a list of entries as index.json under ids derived from
 * each entry's position.
 */
#include "store/facets.hpp"

#include <gtest/gtest.h>

#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "support/index_copy.hpp"
#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

class Facets : public testing::TempRoot {
 protected:
  ItemStore store;
  void index(std::vector<Json> entries) {
    ItemIndex idx;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      char id[64];
      // The position is written as six hex digits, so entry 0 gets "20240101-000000-000000". That
      // is the id index_upsert replaces later, and entry 1 matches the item folder the stats test
      // fills.
      std::snprintf(id, sizeof id, "20240101-000000-%06zx", i);
      idx[id] = entries[i];
    }
    save_index(store, root(), idx);
  }
};

TEST_F(Facets, EmptyOrMissingIndex) {
  // Round 0 has no index.json; round 1 sees the unparsable text put at the end of round 0. Both
  // rounds give empty facets and zero items.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(dump_compact(facets(store, root())), R"({"categories":{},"tags":{},"types":{},"keywords":{}})");
    const Json s = store_stats(store, root());
    EXPECT_EQ(s["items"], 0u);
    EXPECT_EQ(s["types"], Json::object());
    put("index.json", "not json");
  }
}

TEST_F(Facets, CountsAsWrittenMostFrequentFirst) {
  index({
      Json{{"type", "url"}, {"category", "Sci"}, {"tags", {"b", "a", "a"}}, {"keywords", {"k", 1}}},
      Json{{"type", "url"}, {"category", ""}, {"tags", {"a", "c", "News", ""}}},
      Json{{"category", "Sci"}, {"tags", {"b", "a", "c", "news"}}, {"keywords", "not a list"}},
      Json{{"type", "document"}, {"tags", {"a"}}},
  });
  // Tags count each occurrence, so "a" twice in one entry gives 2+1+1+1=5. "News" and "news" stay
  // apart, and an empty tag counts under "". Equal counts go in name order. An empty or missing
  // category is skipped, but a missing type counts as "". The number 1 counts as "1", and a
  // keywords value that is not a list adds nothing.
  const Json f = facets(store, root());
  EXPECT_EQ(dump_compact(f["categories"]), R"({"Sci":2})");
  EXPECT_EQ(dump_compact(f["tags"]), R"({"a":5,"b":2,"c":2,"":1,"News":1,"news":1})");
  EXPECT_EQ(dump_compact(f["types"]), R"({"url":2,"":1,"document":1})");
  EXPECT_EQ(dump_compact(f["keywords"]), R"({"1":1,"k":1})");

  // The upsert replaces entry 0 whole, dropping its tags and keywords. Its numeric category 7
  // counts as "7", and all four types now tie at 1, so they sort by name.
  index_upsert(store.lock(), root(), "20240101-000000-000000", Json{{"type", "audio"}, {"category", 7}});
  const Json g = facets(store, root());
  EXPECT_EQ(dump_compact(g["categories"]), R"({"7":1,"Sci":1})");
  EXPECT_EQ(dump_compact(g["types"]), R"({"":1,"audio":1,"document":1,"url":1})");
}

// All 1001 tags tie at one use. Name order keeps t1000 to t1999 and drops t2000, the last by name.
TEST_F(Facets, KeepTheFirstThousandTagsOfEqualCountsByName) {
  std::vector<Json> entries;
  for (int i = 0; i < 1001; ++i) entries.push_back(Json{{"tags", {"t" + std::to_string(1000 + i)}}});
  index(entries);
  const Json top = facets(store, root())["tags"];
  EXPECT_EQ(top.size(), 1000u);
  EXPECT_TRUE(top.contains("t1000"));
  EXPECT_FALSE(top.contains("t2000"));
  EXPECT_EQ(top.begin().key(), "t1000");
}

// originals_bytes is 100+18=118; the negative, fractional and string sizes add nothing. disk_bytes
// is index.json plus the 1000-byte content plus the 2-byte trash meta.json. trash counts the item
// folder but not the stray file.
TEST_F(Facets, StatsCountTypesSizesDiskAndTrash) {
  index({
      Json{{"type", "url"}, {"size", 100}},
      Json{{"type", "document"}, {"size", -5}},
      Json{{"type", "url"}, {"size", 2.5}},
      Json{{"size", "7"}},
      Json{{"type", "document"}, {"size", 18}},
  });
  put("items/20240101-000000-000001/content.txt", std::string(1000, 'x'));
  put("trash/20240101-000000-000009/meta.json", "{}");
  put("trash/stray-file", "");
  const Json s = store_stats(store, root());
  EXPECT_EQ(testing::keys_of(s), (std::vector<std::string>{"items", "types", "originals_bytes", "disk_bytes",
                                                           "disk_human", "trash", "storage"}));
  EXPECT_EQ(s["items"], 5u);
  EXPECT_EQ(dump_compact(s["types"]), R"({"url":2,"document":2,"":1})");
  EXPECT_EQ(s["originals_bytes"], 118u);
  const std::uint64_t index_bytes = get("index.json").size();
  EXPECT_EQ(s["disk_bytes"], index_bytes + 1000 + 2);
  EXPECT_EQ(s["disk_human"], human_size(index_bytes + 1002));
  EXPECT_EQ(s["trash"], 1u);
  EXPECT_EQ(s["storage"], root().string());
}

// The folder link "linked" adds c.bin's 300 bytes, and the loop back to store is cut. The file
// link and the dangling link each count the length of their target path, not the target's size. A
// missing folder gives 0.
TEST_F(Facets, DirSizeFollowsFolderLinksAndCutsCycles) {
  put("store/a.bin", std::string(10, 'a'));
  put("store/sub/b.bin", std::string(20, 'b'));
  put("elsewhere/c.bin", std::string(300, 'c'));
  std::filesystem::create_directory_symlink(root() / "elsewhere", root() / "store" / "linked");
  std::filesystem::create_directory_symlink(root() / "store", root() / "store" / "sub" / "loop");
  std::filesystem::create_symlink(root() / "elsewhere" / "c.bin", root() / "store" / "file-link");
  std::filesystem::create_symlink(root() / "gone", root() / "store" / "dangling");
  const std::uint64_t link_sizes =
      std::filesystem::read_symlink(root() / "store" / "file-link").string().size() +
      std::filesystem::read_symlink(root() / "store" / "dangling").string().size();
  EXPECT_EQ(dir_size(root() / "store"), 10u + 20u + 300u + link_sizes);
  EXPECT_EQ(dir_size(root() / "missing"), 0u);
}

}  // namespace
}  // namespace bc
