/*
 * Tests the item layer of the store: item ids, fresh meta objects, the items folder and per-item
 * folders, and saving and loading `meta.json` and `content.txt`. A save goes through an
 * `ItemStore`. The direct call to `save_meta` first takes the store lock, then begins an
 * `ItemChange` for the id, and only then saves with both. Each fixture test runs in its own
 * temporary root with a fresh store.
 */
#include "store/item_change.hpp"
#include "store/items.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "support/index_copy.hpp"
#include "unit/store/store_fixture.hpp"
#include "support/save_item.hpp"

namespace bc {
namespace {

using testing::keys_of;

class Items : public testing::TempRoot {
 protected:
  ItemStore store;
};

// An id is exactly 8 digits, a hyphen, 6 digits, a hyphen and 6 lowercase hex digits. Upper-case
// hex, a trailing newline, a wrong length, any other separator or a non-digit in the date part are
// all refused.
TEST(ItemId, AcceptsOnlyTheWholeShape) {
  const std::pair<const char*, bool> cases[] = {
      {"20250307-140509-0a9f3c", true},
      {"20250307-140509-0A9F3C", false},
      {"20250307-140509-0a9f3c\n", false},
      {"20250307-140509-0a9f3", false},
      {"20250307-140509-0a9f3c1", false},
      {"20250307-140509/0a9f3c", false},
      {"2025030a-140509-0a9f3c", false},
      {"../20250307-1405-0a9f3c", false},
      {"", false},
      {"20250307-140509-0a9g3c", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_item_id(text), ok) << text;
}

TEST(ItemId, NewIdsAreValidAndZeroPadded) {
  // One draw in sixteen is below 0x100000 and must still print six digits.
  bool saw_leading_zero = false;
  // With one draw in sixteen starting with zero, the chance of 400 draws never doing so is
  // (15/16)^400, about 6e-12.
  for (int i = 0; i < 400; ++i) {
    const std::string id = new_item_id();
    ASSERT_TRUE(is_item_id(id)) << id;
    // Index 16 is the first hex digit: 8 date digits, a hyphen, 6 time digits and a hyphen come
    // before it.
    saw_leading_zero |= id[16] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);
}

// The member order of a new meta is fixed, so the pretty `meta.json` always lists members in this
// order.
TEST(NewItemMeta, HasTheMembersInOrder) {
  const Json meta = new_item_meta("text", "A title", "pasted text");
  const std::vector<std::string> want = {
      "id",      "type",       "title",      "source",   "source_host", "created",  "updated", "status",
      "summary", "key_points", "keywords",   "entities", "dates",       "category", "notes",   "tags",
      "files",   "size",       "text_chars", "duration", "pages",       "error",    "ai",      "origin"};
  EXPECT_EQ(keys_of(meta), want);
  EXPECT_TRUE(is_item_id(meta["id"].get<std::string>()));
  EXPECT_EQ(meta["title"], "A title");
  EXPECT_EQ(meta["status"], "new");
  EXPECT_EQ(meta["origin"], "windows-app");
  EXPECT_EQ(dump_compact(meta["entities"]), R"({"people":[],"organizations":[],"places":[]})");
  // `size` starts as an unsigned number, not a signed zero.
  EXPECT_TRUE(meta["size"].is_number_unsigned());
  EXPECT_TRUE(meta["files"].is_object() && meta["files"].empty());
  // The id's date part is the creation time.
  const std::string id = meta["id"], created = meta["created"];
  EXPECT_EQ(id.substr(0, 4), created.substr(0, 4));
}

// A host is set only for the exact type "url", so "URL" gets none. The host is lower-cased and its
// port dropped, an IPv6 literal keeps its brackets, and a source that is not an address gives "".
TEST(NewItemMeta, SourceHostOnlyForWebAddresses) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"url", "https://News.Example.COM:8443/a?b=1", "news.example.com"},
      {"document", "https://News.Example.COM:8443/a", ""},
      {"url", "not an address", ""},
      {"url", "http://[::1]:8080/x", "[::1]"},
      {"URL", "https://example.com/", ""},
  };
  for (const auto& [type, source, host] : cases)
    EXPECT_EQ(new_item_meta(type, "", source)["source_host"], host) << type << " " << source;
}

// `items_dir` creates the `items` folder under the storage path and returns the storage path
// itself, not the `items` folder.
TEST_F(Items, ItemsDirReturnsTheStorageFolder) {
  EXPECT_EQ(items_dir(root()), root());
  EXPECT_TRUE(std::filesystem::is_directory(root() / "items"));
  put("plain", "x");
  // A storage path below a file cannot get an items folder; the path still comes back.
  EXPECT_EQ(items_dir(root() / "plain" / "store"), root() / "plain" / "store");
}

// The id is checked before any path is built, so a traversal-shaped id fails with "Bad item id".
// Without the create flag nothing is made on disk. With it, creation is idempotent and fails with
// a message when a file blocks the path.
TEST_F(Items, ItemDirChecksTheIdAndCreatesOnRequest) {
  auto bad = item_dir(root(), "../../etc", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Bad item id");

  const std::string id = "20250307-140509-0a9f3c";
  auto plain = item_dir(root(), id, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, root() / "items" / id);
  EXPECT_FALSE(exists("items"));

  ASSERT_TRUE(item_dir(root(), id, true).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(root() / "items" / id));
  EXPECT_TRUE(item_dir(root(), id, true).has_value());  // existing is fine

  put("blocker", "x");
  auto blocked = item_dir(root() / "blocker", id, true);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message, "");
}

// The saved file is exactly `dump_pretty(meta)`: it has no trailing newline, keeps raw UTF-8, and
// writes empty containers inline. The index entry is `make_index_entry(meta)`, which leaves out
// `original_name`.
TEST_F(Items, SaveMetaWritesPrettyMetaAndIndexEntry) {
  Json meta = new_item_meta("text", "Caf\u00e9 notes", "pasted text");
  meta["original_name"] = "a.txt";
  const std::string id = meta["id"];
  ASSERT_TRUE(test::save_item(store, root(), meta).has_value());

  const std::string text = get("items/" + id + "/meta.json");
  EXPECT_EQ(text, dump_pretty(meta));
  EXPECT_NE(text.find("\"key_points\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\"files\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("Caf\u00e9"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 2), "{\n");

  auto loaded = load_meta(root(), id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, meta);

  const ItemIndex index = load_index(store, root());
  ASSERT_EQ(index.count(id), 1u);
  EXPECT_EQ(index.at(id), make_index_entry(meta));
  EXPECT_FALSE(index.at(id).contains("original_name"));
}

// The save sets `updated` before it checks the id, so the caller's meta still gains that member
// when the save fails. Nothing reaches disk: neither the items folder nor index.json is created.
TEST_F(Items, SaveMetaWithoutIdFailsButSetsUpdated) {
  Json meta = Json::parse(R"({"title":"x"})");
  // The lock is taken first and the change begun under it; `save_meta` needs both.
  const StoreLock held = store.lock();
  auto change = ItemChange::begin(store, root(), new_item_id(), ItemChange::Kind::update);
  ASSERT_TRUE(change);
  auto r = save_meta(held, *change, root(), meta);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Bad item id");
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"title", "updated"}));
  EXPECT_FALSE(exists("items"));
  EXPECT_FALSE(exists("index.json"));
}

// An existing `updated` is overwritten where it stands, so the member order is unchanged.
TEST_F(Items, SaveMetaKeepsUpdatedInPlace) {
  Json meta = Json::parse(R"({"id":"20250307-140509-0a9f3c","updated":"old","title":"x"})");
  ASSERT_TRUE(test::save_item(store, root(), meta).has_value());
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"id", "updated", "title"}));
  EXPECT_NE(meta["updated"], "old");
}

// A folder at the path of `meta.json` makes the write fail, and the index is then not written at
// all.
TEST_F(Items, SaveMetaReportsAWriteFailureAndLeavesTheIndex) {
  const std::string id = "20250307-140509-0a9f3c";
  std::filesystem::create_directories(root() / "items" / id / "meta.json");  // a folder in the way
  Json meta = Json::parse(R"({"id":"20250307-140509-0a9f3c"})");
  EXPECT_FALSE(test::save_item(store, root(), meta).has_value());
  EXPECT_FALSE(exists("index.json"));
}

// Leading byte-order marks and trailing white space are accepted. A non-object top level,
// truncated text, trailing junk, invalid UTF-8 inside a string and an empty file are refused. A
// missing file or a malformed id also fails.
TEST_F(Items, LoadMetaAcceptsOnlyOneValidObject) {
  const std::string id = "20250307-140509-0a9f3c";
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":1})", true},        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", true},
      {"{\"a\":1}  \n", true},     {"[1]", false},
      {"{\"a\":", false},          {"{\"a\":1} x", false},
      {"{\"a\":\"\xff\"}", false}, {"", false},
  };
  for (const auto& [text, ok] : cases) {
    put("items/" + id + "/meta.json", text);
    auto m = load_meta(root(), id);
    EXPECT_EQ(m.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ((*m)["a"], 1);
    }
  }
  EXPECT_FALSE(load_meta(root(), "20250307-140509-0a9f3d").has_value());
  EXPECT_FALSE(load_meta(root(), "bad").has_value());
}

// A missing file, or an id that is not valid, reads as empty text. Each invalid byte, including a
// lone lead byte at the end, becomes U+FFFD, and a leading byte-order mark is kept rather than
// stripped.
TEST_F(Items, ReadContentDecodesLeniently) {
  const std::string id = "20250307-140509-0a9f3c";
  EXPECT_EQ(read_content(root(), id), "");
  put("items/" + id + "/content.txt",
      "\xEF\xBB\xBF"
      "a\xff"
      "b\xC3");
  EXPECT_EQ(read_content(root(), id),
            "\xEF\xBB\xBF"
            "a\uFFFD"
            "b\uFFFD");
  EXPECT_EQ(read_content(root(), "nope"), "");
}

// Opening a FIFO for reading blocks until a writer opens it, so this test only finishes if the
// reads treat files that are not regular as missing.
TEST_F(Items, PipesInPlaceOfTheFilesReadAsMissing) {
  const std::string id = "20250307-140509-0a9f3c";
  std::filesystem::create_directories(root() / "items" / id);
  for (const char* name : {"meta.json", "content.txt"})
    ASSERT_EQ(::mkfifo((root() / "items" / id / name).c_str(), 0600), 0);  // no writer ever
  EXPECT_FALSE(load_meta(root(), id).has_value());
  EXPECT_EQ(read_content(root(), id), "");
}

// Sixteen threads save different items at once. The index must end up with all sixteen, so
// concurrent index updates lose no entry.
TEST_F(Items, ConcurrentSavesOfDifferentItemsAllReachTheIndex) {
  std::vector<Json> metas;
  for (int i = 0; i < 16; ++i) metas.push_back(new_item_meta("text", "t" + std::to_string(i), ""));
  std::vector<std::thread> threads;
  // Each thread captures its own element of `metas`, which is not resized afterwards, so the
  // references stay valid.
  for (auto& m : metas) threads.emplace_back([&] { ASSERT_TRUE(test::save_item(store, root(), m).has_value()); });
  for (auto& t : threads) t.join();
  const ItemIndex index = load_index(store, root());
  EXPECT_EQ(index.size(), metas.size());
  for (const auto& m : metas) EXPECT_EQ(index.count(m["id"].get<std::string>()), 1u);
}

}  // namespace
}  // namespace bc
