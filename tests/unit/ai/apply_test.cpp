/*
 * Tests for apply_ai_result, which merges a model's AiResult into an item's metadata Json in place
 * and may write the model's text excerpt into the item folder under a root. Each test builds
 * metadata with meta() and a result with result_with(), applies the result once, then checks the
 * merged members and the files under root_. The cases pin down when the stored title gives way to
 * the model's, when the excerpt replaces the item's text, and that a folder that cannot be made
 * only drops the excerpt.
 */
#include "ai/apply.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.hpp"
#include "store/items.hpp"
#include "text/regex.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

class ApplyAiResult : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test name, so separate tests and concurrent
    // runs never share a root. remove_all first clears whatever a crashed earlier run left behind.
    root_ = fs::temp_directory_path() / ("bc-apply-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Each test gets a fresh item id, so content_path() points into a folder that no earlier case
    // created.
    id_ = new_item_id();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Members of extra are assigned after id and type, so they can override both; the escape case
  // below swaps the id this way.
  Json meta(Json extra = Json::object()) const {
    Json m = Json::object();
    m["id"] = id_;
    m["type"] = "file";
    for (const auto& el : extra.items()) m[el.key()] = el.value();
    return m;
  }
  // Where the tests expect the excerpt to land: root_/items/<id>/content.txt.
  fs::path content_path() const { return root_ / "items" / id_ / "content.txt"; }

  fs::path root_;
  std::string id_;
};

// Starts from the defaults that build_ai_result gives an empty object and sets only the four
// members these tests vary or check. Other members, such as entities, stay at those defaults.
AiResult result_with(std::string title, std::string excerpt) {
  AiResult r = build_ai_result(Json::object());
  r["title"] = std::move(title);
  r["summary"] = "The summary.";
  r["keywords"] = Json::array({"k1"});
  r["text_excerpt"] = std::move(excerpt);
  return r;
}

// The stored title counts as a placeholder when it is empty, missing, equal to source, equal to
// original_name, or equal to original_name without its last extension; only then does the model's
// title replace it. Comparisons are exact: "Report" against report.pdf is kept, while "report.v2"
// matches report.v2.pdf because only ".pdf" comes off. An empty original_name matches nothing. In
// every case here, ai_title records the model's title, even an empty one.
TEST_F(ApplyAiResult, TitleRule) {
  struct Case {
    const char* name;
    Json fields;
    const char* model_title;
    const char* want_title;
  };
  const Case cases[] = {
      {"empty title", Json{{"title", ""}}, "Model", "Model"},
      {"missing title", Json::object(), "Model", "Model"},
      {"title is the source", Json{{"title", "https://a.example/x"}, {"source", "https://a.example/x"}},
       "Model", "Model"},
      {"title is the file name", Json{{"title", "report.v2.pdf"}, {"original_name", "report.v2.pdf"}},
       "Model", "Model"},
      {"title is the file stem", Json{{"title", "report.v2"}, {"original_name", "report.v2.pdf"}}, "Model",
       "Model"},
      {"dot file is its own stem", Json{{"title", ".notes"}, {"original_name", ".notes"}}, "Model", "Model"},
      {"edited by the user", Json{{"title", "My title"}, {"source", "s"}, {"original_name", "report.pdf"}},
       "Model", "My title"},
      {"stem differs in case", Json{{"title", "Report"}, {"original_name", "report.pdf"}}, "Model", "Report"},
      {"no original name", Json{{"title", "report"}, {"original_name", ""}}, "Model", "report"},
      {"model gave no title", Json{{"title", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    Json m = meta(c.fields);
    // Only the model's title varies here; the excerpt is empty, so no text file is touched.
    apply_ai_result(root_, m, result_with(c.model_title, ""));
    EXPECT_EQ(json_str(m, "title"), c.want_title) << c.name;
    EXPECT_EQ(m.at("ai_title"), c.model_title) << c.name;
  }
}

TEST_F(ApplyAiResult, CopiesTheFieldsAndStampsLast) {
  // ai_at starts as "old" in the middle of the object, so the stamp is seen to overwrite it in
  // place. The title "Kept" is not a placeholder, so the model's empty title leaves it alone.
  Json m = meta(Json{{"title", "Kept"}, {"summary", "old"}, {"ai_at", "old"}, {"status", "stored"}});
  AiResult r = result_with("", "");
  r.erase("content_type");  // a member the result lacks is left alone
  m["content_type"] = "report";
  apply_ai_result(root_, m, r);

  EXPECT_EQ(m["title"], "Kept");
  EXPECT_EQ(m["summary"], "The summary.");
  EXPECT_EQ(m["keywords"], Json::array({"k1"}));
  EXPECT_EQ(m["entities"], r["entities"]);
  EXPECT_EQ(m["content_type"], "report");
  // The excerpt and the AI-text flag are not copied in as members. With an empty excerpt, nothing
  // is written to content.txt either.
  EXPECT_FALSE(m.contains("text_excerpt"));
  EXPECT_FALSE(m.contains("text_from_ai"));
  EXPECT_FALSE(fs::exists(content_path()));
  // ai_at is a local time to the second with a numeric UTC offset.
  EXPECT_TRUE(Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)").search(json_str(m, "ai_at")));

  // Without an ai_at yet, it is appended as the last member.
  Json fresh = meta();
  apply_ai_result(root_, fresh, r);
  // This check only means something because Json keeps members in insertion order; sorted by name,
  // ai_at would come first.
  EXPECT_EQ(std::prev(fresh.end()).key(), "ai_at");
}

// Builds n characters in 2n bytes, so the tests can tell a count of characters from a count of
// bytes.
std::string chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";  // two bytes per character
  return s;
}

// The excerpt replaces the item's text only when the item has no usable text file or the excerpt
// is more than twice text_chars. Counting is by characters: against 1000, an excerpt of 2000
// characters (4000 bytes) is exactly twice and stays out, while 2001 is stored. Each of these also
// lets the excerpt in: a files member that is missing, not an object or has an empty text role,
// and a text_chars that is a string or is negative.
TEST_F(ApplyAiResult, ExcerptReplacesTextOnlyWhenMuchLonger) {
  struct Case {
    const char* name;
    Json fields;
    std::size_t excerpt_chars;
    bool stored;
  };
  const Case cases[] = {
      {"twice the text", Json{{"text_chars", 1000}, {"files", Json{{"text", "content.txt"}}}}, 2000, false},
      {"over twice the text", Json{{"text_chars", 1000}, {"files", Json{{"text", "content.txt"}}}}, 2001,
       true},
      {"no files", Json{{"text_chars", 1000}}, 5, true},
      {"files not an object", Json{{"text_chars", 1000}, {"files", "x"}}, 5, true},
      {"empty text role", Json{{"text_chars", 1000}, {"files", Json{{"text", ""}}}}, 5, true},
      {"text_chars not a count", Json{{"text_chars", "1000"}, {"files", Json{{"text", "content.txt"}}}}, 5,
       true},
      {"negative text_chars", Json{{"text_chars", -4}, {"files", Json{{"text", "content.txt"}}}}, 1, true},
  };
  for (const auto& c : cases) {
    // Clears the previous case's content.txt, so a stale file cannot satisfy the stored check.
    fs::remove_all(root_ / "items");
    Json m = meta(c.fields);
    const Json before = m;
    const std::string excerpt = chars(c.excerpt_chars);
    apply_ai_result(root_, m, result_with("T", excerpt));
    if (c.stored) {
      auto text = read_file(content_path());
      ASSERT_TRUE(text.has_value()) << c.name;
      EXPECT_EQ(*text, excerpt) << c.name;
      EXPECT_EQ(m["files"]["text"], "content.txt") << c.name;
      // text_chars becomes the excerpt's length in characters, not in bytes.
      EXPECT_EQ(m["text_chars"], c.excerpt_chars) << c.name;
      EXPECT_EQ(m["text_from_ai"], true) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(content_path())) << c.name;
      EXPECT_EQ(m["files"], before["files"]) << c.name;
      EXPECT_EQ(m["text_chars"], before["text_chars"]) << c.name;
      EXPECT_FALSE(m.contains("text_from_ai")) << c.name;
    }
  }
}

// With no text role in files, an existing content.txt is overwritten even though it is longer than
// the excerpt. The new text role is added after the original role, which is kept.
TEST_F(ApplyAiResult, ExcerptReplacesAnEarlierFileAndKeepsOtherRoles) {
  Json m = meta(Json{{"files", Json{{"original", "scan.png"}}}});
  ASSERT_TRUE(item_dir(root_, id_, true).has_value());
  ASSERT_TRUE(write_file(content_path(), "older and longer text").has_value());
  apply_ai_result(root_, m, result_with("T", "new"));
  EXPECT_EQ(read_file(content_path()).value_or(""), "new");
  EXPECT_EQ(dump_compact(m["files"]), R"({"original":"scan.png","text":"content.txt"})");
}

// The first item cannot get a folder, so it keeps every change except the excerpt. Title, summary
// and ai_at are applied, but the files, text_chars and text_from_ai members never appear.
TEST_F(ApplyAiResult, UnwritableFolderSkipsOnlyTheExcerpt) {
  // A plain file where the items folder should be: the item folder cannot be made.
  ASSERT_TRUE(write_file(root_ / "items", "x").has_value());
  Json m = meta(Json{{"title", ""}});
  apply_ai_result(root_, m, result_with("Model", "excerpt"));
  EXPECT_EQ(m["title"], "Model");
  EXPECT_EQ(m["summary"], "The summary.");
  EXPECT_FALSE(m.contains("files"));
  EXPECT_FALSE(m.contains("text_chars"));
  EXPECT_FALSE(m.contains("text_from_ai"));
  EXPECT_TRUE(m.contains("ai_at"));

  // An id that climbs out of the items folder gets no text, and nothing is created beside root_.
  Json bad_id = meta(Json{{"id", "../escape"}});
  apply_ai_result(root_, bad_id, result_with("Model", "excerpt"));
  EXPECT_FALSE(bad_id.contains("text_from_ai"));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

}  // namespace
}  // namespace bc
