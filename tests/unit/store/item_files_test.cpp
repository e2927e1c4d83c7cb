/*
 * Tests the helpers that turn an arbitrary name into a stored file name and that read or create
 * the `files` object of an item's meta. `safe_file_name` replaces each run of disallowed
 * characters with one underscore, trims dots and spaces from both ends, falls back to "file" when
 * nothing is left, and then cuts to 120 characters while keeping the last extension. `meta_files`
 * and `file_role` work on the same `files` member: the first makes sure it is an object, and the
 * second reads one role's name from it.
 */
#include "store/item_files.hpp"

#include <gtest/gtest.h>

#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

TEST(SafeFileName, KeepsWordCharactersDotsHyphensSpaces) {
  // Replacement comes before trimming: in "../../etc/passwd" the slashes become underscores,
  // giving ".._.._etc_passwd", and only the two leading dots are then trimmed. A name that trims
  // to nothing, such as "... . ", becomes "file".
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

TEST(SafeFileName, CutsToOneHundredTwentyCharactersKeepingTheExtension) {
  // Repeats `s` `n` times, so the length limit can be tested with multi-byte characters.
  const auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Worked case: 126 letters plus ".txt" is 130 characters, so the stem is cut to 120 - 4 = 116.
  // The accented cases show that characters are counted, not bytes.
  const std::pair<std::string, std::string> cases[] = {
      {times("\u00e9", 130), times("\u00e9", 120)},
      // The cut comes after the trim: a kept part may end in a space.
      {std::string(119, 'a') + " b", std::string(119, 'a') + " "},
      {std::string(126, 'a') + ".txt", std::string(116, 'a') + ".txt"},
      {times("\u00e9", 127) + ".PDF", times("\u00e9", 116) + ".PDF"},
      {std::string(116, 'a') + ".txt", std::string(116, 'a') + ".txt"},
      // Only the last extension is kept whole; the stem may then end in a dot.
      {std::string(125, 'a') + ".tar.gz", std::string(117, 'a') + ".gz"},
      {std::string(116, 'a') + ".b.c.txt", std::string(116, 'a') + ".txt"},
      {std::string(115, 'a') + ".b.c.txt", std::string(115, 'a') + "..txt"},
      // An "extension" that leaves no room for a stem is cut like the rest.
      {"aa." + std::string(118, 'b'), "a." + std::string(118, 'b')},
      {"a." + std::string(130, 'b'), "a." + std::string(118, 'b')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;
}

// Tabs and newlines are not trimmed, only dots and spaces, and a name made only of those trims to
// the empty string.
TEST(TrimDotsSpaces, TrimsOnlyDotsAndSpaces) {
  EXPECT_EQ(trim_dots_spaces(". a.b .."), "a.b");
  EXPECT_EQ(trim_dots_spaces("\ta\n"), "\ta\n");
  EXPECT_EQ(trim_dots_spaces(" . "), "");
}

// A null `files` member is replaced by an object at its own position, not moved to the end.
TEST(MetaFiles, CreatesTheObjectInPlace) {
  Json meta = Json::parse(R"({"id":"x","files":null,"size":0})");
  // While `files` is null, any role reads as empty.
  EXPECT_EQ(file_role(meta, "text"), "");
  meta_files(meta)["text"] = "content.txt";
  EXPECT_EQ(dump_compact(meta), R"({"id":"x","files":{"text":"content.txt"},"size":0})");
  EXPECT_EQ(file_role(meta, "text"), "content.txt");
  meta_files(meta)["thumb"] = "thumb.jpg";  // an existing object is kept
  EXPECT_EQ(meta["files"].size(), 2u);

  // When `files` is absent, it is appended after the existing members.
  Json bare = Json::parse(R"({"id":"x"})");
  meta_files(bare);
  EXPECT_EQ(testing::keys_of(bare), (std::vector<std::string>{"id", "files"}));
}

// Only a string value names a file: a number, a null, an absent role, an array for `files` or a
// meta that is not an object all give "".
TEST(FileRole, OnlyStringsCount) {
  const Json meta = Json::parse(R"({"files":{"original":"original.pdf","thumb":5,"html":null}})");
  EXPECT_EQ(file_role(meta, "original"), "original.pdf");
  for (const char* role : {"thumb", "html", "lead"}) EXPECT_EQ(file_role(meta, role), "") << role;
  EXPECT_EQ(file_role(Json::parse(R"({"files":["original"]})"), "original"), "");
  EXPECT_EQ(file_role(Json::array(), "original"), "");
}

}  // namespace
}  // namespace bc
