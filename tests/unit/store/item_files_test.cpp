#include "store/item_files.hpp"

#include <gtest/gtest.h>

#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

TEST(SafeFileName, KeepsWordCharactersDotsHyphensSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"Report 2024-05.final_v2.pdf", "Report 2024-05.final_v2.pdf"},
      {"Caf\u00e9 \u00fcber na\u0308ive \u65e5\u672c.txt",
       "Caf\u00e9 \u00fcber na\u0308ive \u65e5\u672c.txt"},
      {"a(b)c.txt", "a_b_c.txt"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"C:\\Users\\x.doc", "C_Users_x.doc"},
      {"a:/\\(b", "a_b"},
      {"tab\there", "tab_here"},
      {" . .name. . ", "name"},
      {"... . ", "file"},
      {"", "file"},
      {"\xff\xfe.txt", "_.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;
}

TEST(SafeFileName, CutsToOneHundredTwentyCharacters) {
  std::string name;
  for (int i = 0; i < 130; ++i) name += "\u00e9";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "\u00e9";
  EXPECT_EQ(safe_file_name(name), want);
  // The cut comes after the trim: a kept part may end in a space.
  EXPECT_EQ(safe_file_name(std::string(119, 'a') + " b"), std::string(119, 'a') + " ");
}

TEST(TrimDotsSpaces, TrimsOnlyDotsAndSpaces) {
  EXPECT_EQ(trim_dots_spaces(". a.b .."), "a.b");
  EXPECT_EQ(trim_dots_spaces("\ta\n"), "\ta\n");
  EXPECT_EQ(trim_dots_spaces(" . "), "");
}

TEST(MetaFiles, CreatesTheObjectInPlace) {
  Json meta = Json::parse(R"({"id":"x","files":null,"size":0})");
  EXPECT_EQ(file_role(meta, "text"), "");
  meta_files(meta)["text"] = "content.txt";
  EXPECT_EQ(dump_compact(meta), R"({"id":"x","files":{"text":"content.txt"},"size":0})");
  EXPECT_EQ(file_role(meta, "text"), "content.txt");
  meta_files(meta)["thumb"] = "thumb.jpg";  // an existing object is kept
  EXPECT_EQ(meta["files"].size(), 2u);

  Json bare = Json::parse(R"({"id":"x"})");
  meta_files(bare);
  EXPECT_EQ(testing::keys_of(bare), (std::vector<std::string>{"id", "files"}));
}

TEST(FileRole, OnlyStringsCount) {
  const Json meta = Json::parse(R"({"files":{"original":"original.pdf","thumb":5,"html":null}})");
  EXPECT_EQ(file_role(meta, "original"), "original.pdf");
  for (const char* role : {"thumb", "html", "lead"}) EXPECT_EQ(file_role(meta, role), "") << role;
  EXPECT_EQ(file_role(Json::parse(R"({"files":["original"]})"), "original"), "");
  EXPECT_EQ(file_role(Json::array(), "original"), "");
}

}  // namespace
}  // namespace bc
