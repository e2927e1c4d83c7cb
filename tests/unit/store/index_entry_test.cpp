/*
 * Tests make_index_entry, which builds an index entry from an item's metadata by copying chosen
 * members in a fixed order and capping the summary's length.
 */
#include "store/index_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

using testing::keys_of;

TEST(IndexEntry, CopiesTheListedMembersInOrder) {
  const Json meta = Json::parse(R"({"origin":"windows-app","error":"","title":"T","ai":{},"id":"x",
    "original_name":"a.pdf","summary":null,"files":{"text":"content.txt"},"size":3})");
  const Json entry = make_index_entry(meta);
  // origin, original_name and ai are dropped. A null summary and an empty error are still copied,
  // and the keys follow the entry's order, not the metadata's.
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"id", "title", "summary", "files", "size", "error"}));
  EXPECT_TRUE(entry["summary"].is_null());
}

TEST(IndexEntry, CutsTheSummaryByCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(1500, 'a'), std::string(1200, 'a')},
      {std::string(1200, 'b'), std::string(1200, 'b')},
      {"short", "short"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(make_index_entry(Json{{"summary", in}})["summary"], out);
  std::string wide;
  for (int i = 0; i < 1300; ++i) wide += "\u00e9";
  std::string cut;
  for (int i = 0; i < 1200; ++i) cut += "\u00e9";
  // 1300 two-byte characters become 1200 characters (2400 bytes), so the cut never splits a
  // character. A summary that is not a string is kept as it is.
  EXPECT_EQ(make_index_entry(Json{{"summary", wide}})["summary"], cut);
  EXPECT_EQ(make_index_entry(Json{{"summary", 5}})["summary"], 5);
}

}  // namespace
}  // namespace bc
