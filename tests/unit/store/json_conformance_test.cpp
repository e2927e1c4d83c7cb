// JSONTestSuite's parsing cases, run through both readers of JSON text: the JSON reader
// (parse_json) and the scanner of index.json. Every valid text must be accepted, every
// invalid one refused, and on the texts the standard leaves open the two must still give
// the same answer, without a crash or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "store/index_read.hpp"
#include "store/index_scan.hpp"
#include "support/index_copy.hpp"
#include "text/json.hpp"
#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// The scanner reads index.json, whose top level must be an object, so a text that holds
// any other value is given to it as the one member of such an object, after the
// byte-order marks it skips at the start. Since the closing brace added can end no
// string and close no bracket of the text, `{"":` + text + `}` is accepted exactly when
// the text is one value followed by white space; the value is one level deeper there,
// which the suite's nesting (500 at most below the limit's 512) leaves no mark on. A text
// whose value is an object is scanned as it is, the way index.json is read.
std::string as_index(std::string_view text) {
  std::size_t bom = 0;
  while (text.substr(bom, 3) == "\xEF\xBB\xBF") bom += 3;
  const std::string_view rest = text.substr(bom);
  const std::size_t first = rest.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && rest[first] == '{') return std::string(text);
  return std::string(text.substr(0, bom)) + "{\"\":" + std::string(rest) + "}";
}

bool scanner_accepts(std::string_view text) {
  return scan_index_text(as_index(text), [](const ScannedMember&) {}) == ScanResult::ok;
}

class JsonConformance : public testing::TempRoot {
 protected:
  ItemStore store;
  // The same text as index.json, read the way the store reads it: the scan only finds
  // where each entry lies, and the entries are checked while their rows are built.
  bool store_accepts(std::string_view text) {
    testing::replace_file(root(), "index.json", as_index(text));
    return read_index(store, root()).state == IndexState::ok;
  }
};

TEST_F(JsonConformance, BothReadersOnEveryCaseOfJsonTestSuite) {
  const fs::path dir = fs::path(BC_SOURCE_DIR) / "tests/fixtures/jsontestsuite/test_parsing";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 300u);
  std::size_t valid = 0, invalid = 0, open = 0;
  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    auto text = read_file(f);
    ASSERT_TRUE(text.has_value());
    const bool reader = parse_json(*text).has_value();
    const bool scanner = scanner_accepts(*text);
    EXPECT_EQ(store_accepts(*text), scanner);
    switch (name[0]) {
      case 'y':
        ++valid;
        EXPECT_TRUE(reader);
        EXPECT_TRUE(scanner);
        break;
      case 'n':
        ++invalid;
        EXPECT_FALSE(reader);
        EXPECT_FALSE(scanner);
        break;
      default:
        ++open;
        EXPECT_EQ(reader, scanner);
        break;
    }
  }
  // Every kind of case is there: a path gone wrong cannot pass for a run.
  EXPECT_GT(valid, 90u);
  EXPECT_GT(invalid, 180u);
  EXPECT_GT(open, 30u);
}

// A NUL byte ends no text early: what follows it is read like any other byte.
TEST_F(JsonConformance, NulOutsideStringsIsRefused) {
  using namespace std::string_literals;
  const std::string texts[] = {"{\"a\":1}\0garbage["s, "{\"a\":1}\0"s, "[1]\0"s,       "\0{}"s,
                               "{\"a\":\0 1}"s,        "[1,\0 2]"s,    "{\"a\"\0:1}"s, "[\"\0\"]"s};
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_FALSE(parse_json(t).has_value());
    EXPECT_FALSE(scanner_accepts(t));
    EXPECT_FALSE(store_accepts(t));
  }
  // Escaped, it is a character of a string like any other.
  EXPECT_EQ(parse_json("[\"\\u0000\"]")->at(0).get<std::string>(), "\0"s);
  EXPECT_TRUE(scanner_accepts("[\"\\u0000\"]"));
}

}  // namespace
}  // namespace bc
