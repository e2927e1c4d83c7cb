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
