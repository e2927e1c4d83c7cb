#include "store/index_read.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/index_copy.hpp"
#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

using testing::keys_of;

class Index : public testing::TempRoot {
 protected:
  ItemStore store;
  // Writes index.json the way an outside writer does: a new file renamed into place.
  void replace_index(std::string_view text) { testing::replace_file(root(), "index.json", text); }
};

TEST_F(Index, LoadAcceptsOnlyOneObject) {
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"a":{"id":"a"},"b":{}})", 2},
      {"\xEF\xBB\xBF{\"a\":1}\n", 1},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", 1},
      {"\xEF\xBB{\"a\":1}", 0},
      {"\xEF{\"a\":{}}", 0},
      {"\xEF\xBB\xBF\xEF\xBB{\"a\":{}}", 0},
      {"{\"a\":1}\xEF\xBB\xBF", 0},
      {R"(["a"])", 0},
      {R"({"a":1} {})", 0},
      {R"({"a":)", 0},
      {"{\"a\":\"\xC3\"}", 0},
      {"", 0},
      {"42", 0},
  };
  for (const auto& [text, n] : cases) {
    replace_index(text);
    EXPECT_EQ(load_index(store, root()).size(), n) << text;
  }
  std::filesystem::remove(root() / "index.json");
  EXPECT_TRUE(load_index(store, root()).empty());
}

// Entries are only delimited while the file is read, and checked when their rows are built,
// a batch at a time on other threads: a fault in any entry of a long file still makes the
// whole file unusable, wherever the entry lies among the batches.
TEST_F(Index, AFaultInAnyEntryOfALongFileMakesItUnusable) {
  constexpr int N = 3000;  // about 700 KiB: many batches, and more than one read
  const auto file = [](int broken, const std::string& fault) {
    std::string text = "{\n";
    for (int i = 0; i < N; ++i) {
      const std::string key = "k" + std::to_string(i);
      text += i ? ",\n  " : "  ";
      text += "\"" + key + "\": {\"id\": \"" + key + "\", \"title\": \"entry " + key +
              "\", \"notes\": " + (i == broken ? fault : "\"" + std::string(160, 'n') + "\"") +
              ", \"tags\": [\"a\", \"b\"]}";
    }
    return text + "\n}\n";
  };
  replace_index(file(-1, ""));
  const IndexRead whole = read_index(store, root());
  ASSERT_EQ(whole.state, IndexState::ok);
  EXPECT_EQ(whole.snap.index->rows.size(), static_cast<std::size_t>(N));
  const std::string faults[] = {
      "\"bad \\x escape\"",
      "\"raw \x01 control\"",
      "\"cut \xC3 utf-8\"",
      "tru",
      "01",
      "[1,]",
      std::string(600, '[') + std::string(600, ']'),
  };
  for (const int at : {0, 1234, N - 1})
    for (const std::string& fault : faults) {
      SCOPED_TRACE(std::to_string(at) + ": " + fault.substr(0, 20));
      replace_index(file(at, fault));
      EXPECT_EQ(read_index(store, root()).state, IndexState::unusable);
    }
}

// A number that is a whole member's value may be cut by the end of a read: it is read on
// in the next piece, not taken for the digits read so far.
TEST_F(Index, AMemberNumberCutByTheEndOfARead) {
  for (const std::size_t boundary :
       {(std::size_t{1} << 20) - 1, (std::size_t{2} << 20) - 1, (std::size_t{8} << 20) - 1})
    for (const std::size_t before : {1u, 3u, 5u}) {
      SCOPED_TRACE(std::to_string(boundary) + " " + std::to_string(before));
      const std::string head = "{\"pad\": {\"notes\": \"", tail = "\"}, \"n\": ";
      std::string text = head + std::string(boundary - before - head.size() - tail.size(), 'x') + tail;
      text += "123456}";
      replace_index(text);
      const IndexRead r = read_index(store, root());
      ASSERT_EQ(r.state, IndexState::ok);
      EXPECT_EQ(r.snap.index->rows.size(), 2u);
      ASSERT_TRUE(r.snap.index->text(*r.snap.index->find("n")).has_value());
      EXPECT_EQ(*r.snap.index->text(*r.snap.index->find("n")), "123456");
    }
}

TEST_F(Index, APipeInPlaceOfTheFileLoadsAsEmpty) {
  ASSERT_EQ(::mkfifo((root() / "index.json").c_str(), 0600), 0);  // no writer ever
  EXPECT_TRUE(load_index(store, root()).empty());
}

TEST_F(Index, APartOfAByteOrderMarkIsMalformedBehindAFullFirstRead) {
  // Marks that fill the first 64 KiB read but one byte, then one byte of a mark, and far
  // behind it a well-formed object.
  std::string text;
  for (int i = 0; i < 21845; ++i) text += "\xEF\xBB\xBF";
  text += "\xEFX";
  text.resize(131071, ' ');
  text += "{\"a\":{}}";
  replace_index(text);
  EXPECT_TRUE(load_index(store, root()).empty());
}

TEST_F(Index, LoadKeepsValuesAndTheLaterOfTwoKeys) {
  replace_index(R"({"b":{"x":[1,{"y":null}],"z":-2.5},"a":"str","b":{"x":"later"},"c":[]})");
  const ItemIndex index = load_index(store, root());
  EXPECT_EQ(keys_of(Json(index)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(index.at("a"), "str");
  EXPECT_EQ(dump_compact(index.at("b")), R"({"x":"later"})");
  EXPECT_TRUE(index.at("c").is_array());
  replace_index(R"({"k":{"x":[1,{"y":null,"w":[true,false]}],"z":-2.5,"u":18446744073709551615}})");
  EXPECT_EQ(dump_compact(load_index(store, root()).at("k")),
            R"({"x":[1,{"y":null,"w":[true,false]}],"z":-2.5,"u":18446744073709551615})");

  // A file far larger than one read, with multi-byte characters across the reads.
  std::string big;
  for (int i = 0; i < 70000; ++i) big += "\u00e9\u20ac";
  ItemIndex large{{"x", Json{{"s", big}}}, {"y", Json{{"n", 1}}}};
  save_index(store, root(), large);
  EXPECT_EQ(load_index(store, root()), large);
}

TEST_F(Index, SeesAFileReplacedBehindItsBack) {
  replace_index(R"({"a":{}})");
  auto first = load_index_shared(store, root());
  EXPECT_EQ(load_index_shared(store, root()), first);  // unchanged file: the same parsed copy
  replace_index(R"({"b":{}})");
  const ItemIndex now = load_index(store, root());
  EXPECT_EQ(now.count("b"), 1u);
  EXPECT_EQ(now.count("a"), 0u);
  EXPECT_TRUE(first->find("a"));  // an older snapshot stays intact for its holder
}

}  // namespace
}  // namespace bc
