/*
 * Tests the search over a stored item index: how a query splits into terms, how matches in each
 * field are weighted and capped, how filters, content files and sort orders shape the results, and
 * that results follow later index changes. The Search fixture saves entries with save_index into a
 * fresh temporary root and then queries through search_items or search_hits, so each test saves
 * its index before it searches. Several tests build random entries from a fixed seed and compare
 * the search with a hand-written count or with PlainSearch, a direct reading of the rules defined
 * further down.
 */
#include "store/search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "store/items.hpp"
#include "support/index_copy.hpp"
#include "text/unicode.hpp"
#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

class Search : public testing::TempRoot {
 protected:
  // The store that save_index, search_items, search_hits, index_upsert and index_remove all share
  // within one test.
  ItemStore store;
  // Entries keyed by their id; `created` defaults to a fixed day.
  void index(std::initializer_list<Json> entries) {
    // Keyed by the id string, so two entries with the same id leave only the later one; each entry
    // needs a string id to be keyed at all.
    ItemIndex idx;
    for (const Json& e : entries) idx[e["id"].get<std::string>()] = e;
    save_index(store, root(), idx);
  }
  // Passes the query with every filter empty (type, category, tag, from, to), and reads content
  // files only when content is true.
  std::vector<Json> run(std::string_view q, bool content = false) {
    return search_items(store, root(), q, "", "", "", "", "", content);
  }
  // Keeps the result order, so comparing these lists checks order as well as membership.
  static std::vector<std::string> ids(const std::vector<Json>& results) {
    std::vector<std::string> out;
    for (const Json& r : results) out.push_back(r["id"]);
    return out;
  }
  // 999999 stands for "not exactly one result"; for example "fox missing" matches nothing and so
  // yields 999999 rather than a score.
  static std::uint64_t score(const std::vector<Json>& results) {
    return results.size() == 1 ? results[0]["_score"].get<std::uint64_t>() : 999999;
  }
};

// Filters compare the first ten characters of created, so this default falls on the day 2024-05-01
// whatever its time and offset.
Json entry(const char* id, const char* created = "2024-05-01T10:00:00+02:00") {
  return Json{{"id", id}, {"created", created}};
}

// Quoted phrases come first in query order, then the plain words. An unclosed quote or empty
// quotes stay as literal words. Tab, no-break space, ideographic space and em space all separate
// terms, while spaces inside quotes are kept. Duplicates are kept, and every term is fully
// lower-cased, so É becomes é and ß stays ß.
TEST(SearchTerms, PhrasesFirstThenWords) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"\"New York\" times", {"new york", "times"}},
      {"a \"b c\" d \"e\"", {"b c", "e", "a", "d"}},
      {"\"abc", {"\"abc"}},
      {"x \"\" y", {"x", "\"\"", "y"}},
      {" \t\u00a0\u3000 ", {}},
      {"\" padded \"", {" padded "}},
      {"dup dup", {"dup", "dup"}},
      {"\u00c9COLE\u2003Stra\u00dfe", {"\u00e9cole", "stra\u00dfe"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(search_terms(q), want) << q;
}

// With no terms, or only blanks, every entry matches with score 0, newest created first; the entry
// without created comes last, and _score is always the last member of each result.
TEST_F(Search, NoTermsGivesEverythingNewestFirstWithScoreZero) {
  index({entry("20240101-000000-00000a", "2024-01-01"), entry("20240101-000000-00000b", "2024-06-01"),
         Json{{"id", "20240101-000000-00000c"}}});
  for (const char* q : {"", "   "}) {
    const auto r = run(q);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"20240101-000000-00000b", "20240101-000000-00000a",
                                                "20240101-000000-00000c"}));
    for (const Json& j : r) {
      EXPECT_EQ(j["_score"], 0u);
      EXPECT_EQ(testing::keys_of(j).back(), "_score");
    }
  }
}

// The cases show the weights: title 10, keywords 6, entities 6, summary with key points 3, and 2
// for the notes group (notes, tags, source, category, dates). For "fox" the title scores 50, the
// keywords joined as "fox | dog" score 6, and the entities "ann fox | foxton" match twice for 12,
// giving 68. Scores add up over the terms, and an entry is dropped when any term scores nothing.
TEST_F(Search, ScoresEachFieldByWeightWithTheCap) {
  Json e = entry("20240101-000000-000001");
  e["title"] = "fox fox fox fox fox fox fox";  // 7 times, capped at 5
  e["keywords"] = Json::array({"Fox", "dog"});
  e["entities"] = Json{{"people", Json::array({"Ann Fox"})}, {"places", Json::array({"Foxton"})}};
  e["summary"] = "aaaa";
  e["key_points"] = Json::array({"point"});
  e["notes"] = "note";
  e["tags"] = Json::array({"t1"});
  e["source"] = "https://x.test/";
  e["category"] = "Cat";
  e["dates"] = Json::array({"1999"});
  e["_score"] = 77;  // a stray member must not survive as the score
  index({e});
  // "|" matches once in the joined keywords and once in the joined entities, 6 each; "fox dog" is
  // 68 for fox plus 6 for dog.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"fox", 50 + 6 + 12},  // title, keywords, two entities
      {"aa", 3 * 2},         // non-overlapping: aaaa holds aa twice
      {"point", 3},         {"note t1", 2 + 2},  {"x.test cat 1999", 2 + 2 + 2},
      {"|", 6 + 6},  // the join separators are searched too
      {"\"fox | dog\"", 6}, {"fox dog", 68 + 6}, {"fox missing", 999999},
  };
  for (const auto& [q, s] : cases) {
    const auto r = run(q);
    EXPECT_EQ(score(r), s) << q;
    // score() checks the value; this checks that the search puts _score last even though the entry
    // already held a member of that name.
    if (!r.empty()) {
      EXPECT_EQ(testing::keys_of(r[0]).back(), "_score");
    }
  }
}

// Counting resumes after the end of each match (at + strlen), so "aaaa" holds "aa" twice, not
// three times. Each match is worth 10 with at most five counted, and entries with no match are
// absent from want and must be absent from the results.
TEST_F(Search, CountsAgreeWithAPlainCount) {
  // Titles and terms over a tiny alphabet, so that matches overlap, repeat and straddle
  // every position; the expected score comes from a plain left-to-right count.
  std::mt19937 rng(7);
  ItemIndex idx;
  std::vector<std::string> titles;
  for (int i = 0; i < 300; ++i) {
    std::string t;
    // Lengths run from 0 to 89, so empty titles occur too.
    const int len = static_cast<int>(rng() % 90);
    for (int k = 0; k < len; ++k) t += "abA"[rng() % 3];
    char id[64];
    // The id encodes i in hex; the expected side formats it the same way so that counts pair up
    // with entries.
    std::snprintf(id, sizeof id, "20240101-000000-%06x", i);
    idx[id] = Json{{"id", id}, {"title", t}};
    titles.push_back(to_lower(t));
  }
  save_index(store, root(), idx);
  for (const char* term : {"a", "b", "aa", "ab", "aba", "aaaa", "abba", "babab", "aaaaaaaaaaaaaaaaab"}) {
    std::map<std::string, std::uint64_t> want;
    for (std::size_t i = 0; i < titles.size(); ++i) {
      std::size_t n = 0;
      for (std::size_t at = titles[i].find(term); at != std::string::npos;
           at = titles[i].find(term, at + std::strlen(term)))
        ++n;
      char id[64];
      std::snprintf(id, sizeof id, "20240101-000000-%06zx", i);
      // A title "aaaaa" with term "aa" gives n = 2, so its score is 20.
      if (n > 0) want[id] = 10 * std::min<std::size_t>(n, 5);
    }
    std::map<std::string, std::uint64_t> got;
    // Collecting into a map makes the comparison ignore order and check only which entries match
    // and their scores.
    for (const Json& r : run(term)) got[r["id"]] = r["_score"];
    EXPECT_EQ(got, want) << term;
  }
}

TEST_F(Search, CountsAgreeWithAPlainCountInEachField) {
  // Each of the five search texts from a wide alphabet, so that most texts lack most
  // pairs of letters and the search looks only where a term may be; the terms are pieces
  // of one entry's text of one field, so each is found in some fields and not in others.
  std::mt19937 rng(5);
  // Texts are 0 to 39 letters drawn from 'a' to 't'.
  const auto text = [&] {
    std::string t;
    for (int k = static_cast<int>(rng() % 40); k > 0; --k) t += static_cast<char>('a' + rng() % 20);
    return t;
  };
  ItemIndex idx;
  std::vector<std::array<std::string, 5>> texts, fields;
  for (int i = 0; i < 200; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "20240101-000000-%06x", i);
    const std::array<std::string, 5> f{text(), text(), text(), text(), text()};
    idx[id] = Json{{"id", id},           {"title", f[0]}, {"keywords", Json::array({f[1]})},
                   {"entities", Json{{"people", Json::array({f[2]})}}},
                   {"summary", f[3]},    {"notes", f[4]}};
    // As the search reads them: the summary with its (no) key points, and the notes
    // followed by the (no) tags, source, category and dates, each after a space.
    fields.push_back({f[0], f[1], f[2], f[3] + " ", f[4] + "    "});
    // texts keeps the raw field values that terms are cut from; fields holds them as the search
    // reads them.
    texts.push_back(f);
  }
  save_index(store, root(), idx);
  // Title, keywords, entities, summary and notes, in the order of each fields array.
  const std::uint64_t weights[] = {10, 6, 6, 3, 2};
  for (int round = 0; round < 60; ++round) {
    const std::string& from = texts[rng() % texts.size()][rng() % 5];
    // Texts shorter than three letters give no term and this round is skipped, so fewer than 60
    // terms may be checked.
    if (from.size() < 3) continue;
    // Terms are 2 to 5 letters and never longer than the text; for a text of 3 letters, min(4, 2)
    // = 2, so len is 2 or 3.
    const std::size_t len = 2 + rng() % std::min<std::size_t>(4, from.size() - 1);
    const std::string term = from.substr(rng() % (from.size() - len + 1), len);
    std::map<std::string, std::uint64_t> want;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::uint64_t s = 0;
      for (std::size_t f = 0; f < 5; ++f) {
        std::size_t n = 0;
        // Stopping the count at five gives the same result as capping it afterwards.
        for (std::size_t at = fields[i][f].find(term); at != std::string::npos && n < 5;
             at = fields[i][f].find(term, at + term.size()))
          ++n;
        s += weights[f] * n;
      }
      char id[64];
      std::snprintf(id, sizeof id, "20240101-000000-%06zx", i);
      if (s > 0) want[id] = s;
    }
    std::map<std::string, std::uint64_t> got;
    for (const Json& r : run(term)) got[r["id"]] = r["_score"];
    EXPECT_EQ(got, want) << term;
  }
}

// A term equal to an entry's whole id, in either case since terms are lower-cased, matches that
// entry. Entry b matches through its title as well. A part of an id matches only where some field
// text holds it.
TEST_F(Search, AWholeIdFindsItsItem) {
  Json a = entry("20240101-000000-00000a");
  Json b = entry("20240101-000000-00000b");
  b["title"] = "about 20240101-000000-00000a";
  index({a, b});
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"20240101-000000-00000a", {"20240101-000000-00000a", "20240101-000000-00000b"}},
      {"20240101-000000-00000A", {"20240101-000000-00000a", "20240101-000000-00000b"}},
      {"20240101-000000-00000b", {"20240101-000000-00000b"}},
      {"20240101-000000", {"20240101-000000-00000b"}},  // part of an id only where a field holds it
  };
  for (const auto& [q, want] : cases) {
    std::vector<std::string> got;
    for (const Json& r : run(q)) got.push_back(r["id"]);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << q;
  }
}

// The upper-case Greek term and title both lower-case their last sigma to the final form, so they
// match in the title for 10; ÉCOLE in the summary matches école for 3.
TEST_F(Search, MatchesAfterFullLowerCasing) {
  Json e = entry("20240101-000000-000001");
  e["title"] = "\u039f\u0394\u039f\u03a3 \u0391\u0398\u0397\u039d\u0391";  // final sigma
  e["summary"] = "\u00c9COLE d'\u00e9t\u00e9";
  index({e});
  EXPECT_EQ(score(run("\u039f\u0394\u039f\u03a3")), 10u);
  EXPECT_EQ(score(run("\u00e9cole")), 3u);
}

// Type compares exactly, with case. Category and tag compare without case, and tags must be an
// array to match. From and to compare the first ten characters of created, both bounds inclusive.
// An entry without created has an empty day, which passes to but fails from. From "2024-05-01T12"
// excludes A, because "2024-05-01" sorts before it.
TEST_F(Search, FiltersAreAppliedAsGiven) {
  Json a = entry("20240101-000000-000001", "2024-05-01T23:59:59+02:00");
  a["type"] = "url";
  a["category"] = "Science";
  a["tags"] = Json::array({"news", "x"});
  Json b = entry("20240101-000000-000002", "2024-04-30T08:00:00+02:00");
  b["tags"] = Json::array();
  b["type"] = "document";
  Json c = Json{{"id", "20240101-000000-000003"}, {"tags", "news"}};  // no created, tags not an array
  index({a, b, c});
  struct Case {
    const char *type, *category, *tag, *from, *to;
    std::vector<std::string> want;
  };
  const std::string A = "20240101-000000-000001", B = "20240101-000000-000002", C = "20240101-000000-000003";
  const Case cases[] = {
      {"url", "", "", "", "", {A}},
      {"URL", "", "", "", "", {}},
      {"", "sCIENCE", "", "", "", {A}},
      {"", "", "News", "", "", {A}},
      {"", "", "", "2024-05-01", "", {A}},
      {"", "", "", "2024-05-01T12", "", {}},
      {"", "", "", "", "2024-04-30", {B, C}},
      {"", "", "", "2024-04-30", "2024-04-30", {B}},
      {"document", "", "", "", "2024-12-31", {B}},
  };
  for (const Case& t : cases)
    EXPECT_EQ(ids(search_items(store, root(), "", t.type, t.category, t.tag, t.from, t.to, false)), t.want)
        << t.type << "|" << t.category << "|" << t.tag << "|" << t.from << "|" << t.to;
}

// Content is read from items/<id>/content.txt only when asked. The three case forms of zebra count
// three matches at weight 1, and the trailing 0xff byte reads as U+FFFD. The entry whose id is
// "../../outside" reads no content, although outside/content.txt holds zebra.
TEST_F(Search, ContentOnlyWhenAsked) {
  Json e = entry("20240101-000000-000001");
  e["title"] = "plain";
  Json bad = entry("20240101-000000-000002");
  bad["id"] = "../../outside";  // an entry's id that is not an item id reads no content
  index({e, bad});
  put("items/20240101-000000-000001/content.txt", "Zebra ZEBRA zebra\xff");
  put("outside/content.txt", "zebra");
  EXPECT_TRUE(run("zebra").empty());
  EXPECT_EQ(ids(run("zebra", true)), (std::vector<std::string>{"20240101-000000-000001"}));
  EXPECT_EQ(run("zebra", true)[0]["_score"], 3u);
  // Title 10 plus three content matches at weight 1.
  EXPECT_EQ(score(run("plain zebra", true)), 10u + 3u);
  EXPECT_EQ(score(run("\uFFFD", true)), 1u);  // an invalid byte reads as U+FFFD

  // Ill-formed sequences of every kind read as U+FFFD; well-formed ones as themselves.
  const std::pair<std::string, const char*> files[] = {
      {std::string(40, 'a') + "\xED\xA0\x80", "\uFFFD"},  // a surrogate
      {std::string(9, 'a') + "\xC0\xAF", "\uFFFD"},       // an overlong slash
      {"\xF4\x90\x80\x80", "\uFFFD"},                     // past U+10FFFF
      {"\xE2\x82", "\uFFFD"},                             // cut short
      {"\xF0\x9F\x98\x80 \xE2\x82\xAC", "\u20ac"},        // valid four- and three-byte ones
      {"x\u212Ay", "xky"},                                // lower case shorter (Kelvin sign)
      {"\u023A\u00c9", "\u2c65\u00e9"},                   // lower case longer
      {"\u0130A", "i\u0307a"},                            // dotted capital I
  };
  // Each file in turn replaces the first item's content, and its term must find exactly one entry;
  // the runs of 'a' put the ill-formed bytes at different offsets.
  for (const auto& [bytes, term] : files) {
    put("items/20240101-000000-000001/content.txt", bytes);
    EXPECT_EQ(run(term, true).size(), 1u) << bytes;
  }
}

// Opening a FIFO for reading waits for a writer, so this test finishes only if the search does not
// wait on it. It then reads the FIFO as empty content: the title still scores 10, and a
// content-only term matches nothing.
TEST_F(Search, AContentFileThatIsNoRegularFileSearchesAsEmpty) {
  Json e = entry("20240101-000000-000001");
  e["title"] = "plain";
  index({e});
  std::filesystem::create_directories(root() / "items/20240101-000000-000001");
  ASSERT_EQ(::mkfifo((root() / "items/20240101-000000-000001/content.txt").c_str(), 0600),
            0);  // no writer ever
  EXPECT_EQ(score(run("plain", true)), 10u);
  EXPECT_TRUE(run("plain zebra", true).empty());
}

// 300 items, of which the 200 with i % 3 != 0 hold needle. All of them tie on score and created,
// so the result must keep index order, which is ascending id, however the work is spread over
// threads.
TEST_F(Search, ContentSearchOverManyItemsKeepsTheOrder) {
  // Enough candidates to be spread over several threads.
  ItemIndex idx;
  for (int i = 0; i < 300; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20240101-000000-%06x", i);
    idx[id] = Json{{"id", id}, {"created", "2024-01-01"}};
    put(std::string("items/") + id + "/content.txt", std::string(i % 7, 'k') + (i % 3 ? " needle" : ""));
  }
  save_index(store, root(), idx);
  const auto r = run("needle", true);
  ASSERT_EQ(r.size(), 200u);
  for (std::size_t i = 1; i < r.size(); ++i)
    ASSERT_LT(r[i - 1]["id"].get<std::string>(), r[i]["id"].get<std::string>());
  const auto both = run("kkkkkk needle", true);
  // i % 7 == 6 gives 42 items below 300; the 14 of them with i % 3 == 0 lack needle, leaving 28.
  // Each scores 1 per term.
  ASSERT_EQ(both.size(), 28u);  // i % 7 == 6 and i % 3 != 0
  for (const Json& j : both) EXPECT_EQ(j["_score"], 2u);
}

// 600 items; "kkk" is found once in items with three or four k's (i % 5 >= 3, 240 items), and of
// those the 180 with i % 4 != 0 also hold needle. Each poster must give the same hits as the
// search alone, including one that never runs a task and one that throws, so the result cannot
// depend on posted tasks ever running.
TEST_F(Search, ContentSearchSharesWorkWithWhateverThePosterDoes) {
  ItemIndex idx;
  for (int i = 0; i < 600; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20240101-000000-%06x", i);
    idx[id] = Json{{"id", id}, {"created", "2024-01-01"}};
    put(std::string("items/") + id + "/content.txt", std::string(i % 5, 'k') + (i % 4 ? " needle" : ""));
  }
  save_index(store, root(), idx);
  SearchQuery q;
  q.q = "kkk needle";
  q.content = true;
  // Maps each hit back to its entry id through the snapshot rows, keeping the hit order and the
  // score.
  const auto result = [&](const PostTask& post) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    const SearchHits hits = search_hits(store, root(), q, post);
    for (std::size_t i = 0; i < hits.size(); ++i)
      out.emplace_back(hits.index->rows[hits.at(i).pos].row->entry_id, hits.at(i).score);
    return out;
  };
  // An empty PostTask gives the result that every poster must match.
  const auto alone = result({});
  ASSERT_EQ(alone.size(), 180u);  // i % 5 >= 3 and i % 4 != 0

  // mu guards threads, which collects the threads the first poster starts.
  std::mutex mu;
  std::vector<std::jthread> threads;
  for (const auto& p : testing::posters(mu, threads)) EXPECT_EQ(result(p.post), alone) << p.name;
}

TEST_F(Search, TiesAndOrderings) {
  Json a = entry("20240101-000000-000001", "2024-01-01");
  Json b = entry("20240101-000000-000002", "2024-01-01");
  Json c = entry("20240101-000000-000003", "2024-02-01");
  a["title"] = "word";
  b["title"] = "Word";
  c["summary"] = "word";
  a["type"] = "url";
  b["type"] = "document";
  c["type"] = "url";
  index({a, b, c});
  // a scores 10 and b scores 10 ("Word" is lower-cased), while c scores 3 from its summary. a and
  // b also share created, so they keep index order.
  auto r = run("word");
  EXPECT_EQ(ids(r), (std::vector<std::string>{"20240101-000000-000001", "20240101-000000-000002",
                                              "20240101-000000-000003"}));
  auto oldest = r;
  sort_results(oldest, "oldest");
  EXPECT_EQ(ids(oldest), (std::vector<std::string>{"20240101-000000-000003", "20240101-000000-000002",
                                                   "20240101-000000-000001"}));
  auto by_type = r;
  sort_results(by_type, "type");
  EXPECT_EQ(ids(by_type), (std::vector<std::string>{"20240101-000000-000002", "20240101-000000-000003",
                                                    "20240101-000000-000001"}));
  auto by_title = r;
  sort_results(by_title, "title");  // "" < "word" == "word" (kept in order)
  EXPECT_EQ(ids(by_title), (std::vector<std::string>{"20240101-000000-000003", "20240101-000000-000001",
                                                     "20240101-000000-000002"}));
  auto other = r;
  // An unknown sort name leaves the results as they were.
  sort_results(other, "bogus");
  EXPECT_EQ(other, r);

  // The orders search_hits keeps for the snapshot agree with sorting the copies, with
  // terms and without, filtered or not.
  for (const char* q : {"word", ""})
    for (const char* type : {"", "url"})
      for (const char* sort : {"", "oldest", "type", "title", "bogus"}) {
        // For each query, type filter and sort, hit_json over every hit of search_hits must equal
        // the search_items copies sorted by sort_results.
        SearchQuery query;
        query.q = q;
        query.type = type;
        query.sort = sort;
        const SearchHits hits = search_hits(store, root(), query);
        std::vector<Json> from_hits;
        for (std::size_t i = 0; i < hits.size(); ++i) from_hits.push_back(hit_json(hits, i));
        auto copies = search_items(store, root(), q, type, "", "", "", "", false);
        sort_results(copies, sort);
        EXPECT_EQ(from_hits, copies) << "q=" << q << " type=" << type << " sort=" << sort;
      }
}

// The plain reading of the query rules, with none of the search's shortcuts: whole-text
// lower-casing, a plain non-overlapping count per field, a stable sort.
struct PlainSearch {
  // Gives "" for a non-object or an absent or null member, and the string itself for a string. Any
  // other JSON type gives its compact dump, so the number 2 reads as "2" and can match a term.
  static std::string text(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
    return obj[key].is_string() ? obj[key].get<std::string>() : dump_compact(obj[key]);
  }
  // Adds each element read the same way, and nothing when the member is not an array; a places
  // member holding a single string therefore contributes nothing.
  static void elements(const Json& obj, const char* key, std::vector<std::string>& out) {
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array()) return;
    for (const Json& e : obj[key]) out.push_back(e.is_string() ? e.get<std::string>() : dump_compact(e));
  }
  // The separator goes only between parts, so one part gives no separator and no parts give "".
  static std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
  }
  static std::string list(const Json& obj, const char* key, const std::string& sep) {
    std::vector<std::string> v;
    elements(obj, key, v);
    return join(v, sep);
  }
  // Counts left to right without overlap, restarting after each match, and caps the count at 5.
  static std::uint64_t count(const std::string& hay, const std::string& term) {
    std::uint64_t n = 0;
    for (std::size_t at = hay.find(term); at != std::string::npos; at = hay.find(term, at + term.size())) ++n;
    return std::min<std::uint64_t>(n, 5);
  }

  // Applies the filters, then scores the terms, then sorts, and returns id and score pairs in
  // result order.
  static std::vector<std::pair<std::string, std::uint64_t>> run(const std::filesystem::path& root,
                                                                const ItemIndex& idx, const SearchQuery& q) {
    const std::vector<std::string> terms = search_terms(q.q);
    std::vector<std::pair<const Json*, std::uint64_t>> kept;
    for (const auto& [key, e] : idx) {
      // Type compares exactly, while category and tag are lower-cased on both sides.
      if (!q.type.empty() && text(e, "type") != q.type) continue;
      if (!q.category.empty() && to_lower(text(e, "category")) != to_lower(q.category)) continue;
      if (!q.tag.empty()) {
        std::vector<std::string> tags;
        elements(e, "tags", tags);
        bool found = false;
        for (const std::string& t : tags) found = found || to_lower(t) == to_lower(q.tag);
        if (!found) continue;
      }
      // The day is the first ten characters of created. A bare "2024" stays "2024" and sorts
      // before "2024-05-01", so it fails a from filter but passes a to filter.
      const std::string day(cut_chars(text(e, "created"), 10));
      if (!q.from.empty() && day < q.from) continue;
      if (!q.to.empty() && day > q.to) continue;
      std::uint64_t total = 0;
      bool all = true;
      // With no terms, every entry that passes the filters is kept with total 0.
      if (!terms.empty()) {
        std::vector<std::string> ents;
        // Entity lists are joined from people, organizations and places, each only when it is an
        // array.
        if (e.contains("entities") && e["entities"].is_object())
          for (const char* k : {"people", "organizations", "places"}) elements(e["entities"], k, ents);
        // The six texts as the search reads them, each lower-cased whole. The summary is followed
        // by a space and the key points. The notes group is joined by single spaces even where
        // members are empty. Content is read only when the query asks for it.
        const std::pair<std::string, std::uint64_t> fields[] = {
            {to_lower(text(e, "title")), 10},
            {to_lower(list(e, "keywords", " | ")), 6},
            {to_lower(join(ents, " | ")), 6},
            {to_lower(text(e, "summary") + " " + list(e, "key_points", " ")), 3},
            {to_lower(text(e, "notes") + " " + list(e, "tags", " ") + " " + text(e, "source") + " " +
                      text(e, "category") + " " + list(e, "dates", " ")),
             2},
            {q.content ? to_lower(read_content(root, text(e, "id"))) : std::string(), 1},
        };
        for (const std::string& term : terms) {
          // A term equal to the whole id earns 10 on top of any field matches.
          std::uint64_t s = term == text(e, "id") ? 10 : 0;
          for (const auto& [f, w] : fields) s += w * count(f, term);
          // Any term that scores nothing drops the entry, even when the other terms score.
          if (s == 0) all = false;
          total += s;
        }
      }
      if (all) kept.emplace_back(&e, total);
    }
    // Higher score first, then the later created string. Because the sort is stable, remaining
    // ties keep the index order.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return text(*a.first, "created") > text(*b.first, "created");
    });
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& [e, s] : kept) out.emplace_back(text(*e, "id"), s);
    return out;
  }
};

TEST_F(Search, AgreesWithThePlainReadingOfTheRules) {
  // Entries and queries over a small alphabet holding the characters the shortcuts treat
  // specially: cased letters whose lower case differs in length or depends on context,
  // the bar separator, quotes, white space, and members of unexpected JSON types.
  std::mt19937 rng(11);
  const char* alphabet[] = {"a",      "A",      "b",  " ",      "|", "\u03a3", "\u0130",
                            "\u00e9", "\u00c9", "\"", "\u212a", "k", "\u00a0"};
  const auto word = [&](int max) {
    std::string w;
    const int len = static_cast<int>(rng() % static_cast<unsigned>(max + 1));
    for (int i = 0; i < len; ++i) w += alphabet[rng() % std::size(alphabet)];
    return w;
  };
  // One value in eight is null and one in eight a small integer, so fields of unexpected types go
  // through both searches.
  const auto value = [&](int max) -> Json {
    switch (rng() % 8) {
      case 0:
        return nullptr;
      case 1:
        return static_cast<int>(rng() % 3);
      default:
        return word(max);
    }
  };
  // Between 0 and n elements, each of them possibly null, a number or a word.
  const auto array = [&](int n) {
    Json a = Json::array();
    for (int i = static_cast<int>(rng() % static_cast<unsigned>(n + 1)); i > 0; --i) a.push_back(value(4));
    return a;
  };
  // Days with time and offset, a bare date and a year alone, so the ten-character day differs in
  // length.
  const char* days[] = {"2024-05-01T10:00:00+02:00", "2024-05-02T00:00:00+02:00", "2024-05-01", "2024"};
  ItemIndex idx;
  for (int i = 0; i < 150; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20240101-000000-%06x", i);
    Json e = Json{{"id", id}, {"type", rng() % 2 ? "url" : "text"}};
    // One entry in five has no created.
    if (rng() % 5) e["created"] = days[rng() % std::size(days)];
    e["title"] = value(12);
    e["keywords"] = array(3);
    if (rng() % 4)
      e["entities"] = Json{{"people", array(2)}, {"organizations", array(2)}, {"places", value(3)}};
    e["summary"] = value(16);
    e["key_points"] = array(2);
    e["notes"] = value(6);
    e["tags"] = array(2);
    e["source"] = value(6);
    e["category"] = value(2);
    e["dates"] = array(1);
    idx[id] = e;
    // Every third entry gets content, and the odd ones end in an invalid byte.
    if (i % 3 == 0) put(std::string("items/") + id + "/content.txt", word(30) + (i % 2 ? "\xff" : ""));
  }
  save_index(store, root(), idx);
  for (int round = 0; round < 120; ++round) {
    SearchQuery q;
    for (int t = static_cast<int>(rng() % 3); t >= 0; --t) {
      std::string w = word(3);
      q.q += (rng() % 4 == 0 ? "\"" + w + "\"" : w) + " ";
    }
    // Since round % 10 is 0 here, this always queries the id of the entry with i = 0, together
    // with the term a.
    if (round % 10 == 0) q.q = "20240101-000000-00000" + std::to_string(round % 10) + " a";
    q.content = round % 3 == 0;
    // Filters recur at different periods, so some rounds combine several of them.
    if (round % 7 == 0) q.type = "url";
    if (round % 11 == 0) q.category = word(1);
    if (round % 13 == 0) q.tag = word(2);
    if (round % 5 == 0) q.from = "2024-05-01";
    if (round % 6 == 0) q.to = "2024-05-01";
    const auto want = PlainSearch::run(root(), idx, q);
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const Json& r : search_items(store, root(), q.q, q.type, q.category, q.tag, q.from, q.to, q.content))
      got.emplace_back(r["id"].get<std::string>(), r["_score"].get<std::uint64_t>());
    ASSERT_EQ(got, want) << "query [" << q.q << "] content " << q.content << " type " << q.type
                         << " category [" << q.category << "] tag [" << q.tag << "] from " << q.from << " to "
                         << q.to;
  }
}

// The writers carry the type filter's numbering from snapshot to snapshot: after entries
// come, go and change their type, a filtered search still agrees with the plain reading.
TEST_F(Search, TypeFilterFollowsEachChange) {
  std::mt19937 rng(5);
  // The empty type takes part in the counts like any other.
  const char* types[] = {"url", "text", "video", ""};
  ItemIndex idx;
  const auto make = [&](int i) {
    char id[32];
    std::snprintf(id, sizeof id, "20240101-000000-%06x", i);
    Json e = entry(id);
    e["type"] = types[rng() % std::size(types)];
    e["title"] = rng() % 2 ? "alpha beta" : "alpha";
    return std::pair<std::string, Json>(id, e);
  };
  // Starting with even ids below 30 lets later steps insert between entries and beyond them (i up
  // to 39).
  for (int i = 0; i < 30; i += 2) {
    auto [id, e] = make(i);
    idx[id] = e;
  }
  save_index(store, root(), idx);
  for (int step = 0; step < 60; ++step) {
    // A new entry, a changed one (its type too) or one removed, in the middle as at the ends.
    auto [id, e] = make(static_cast<int>(rng() % 40));
    // make draws the type and title even for removals, so the random sequence stays the same
    // whichever branch is taken.
    if (step % 3 == 2) {
      idx.erase(id);
      ASSERT_TRUE(index_remove(store.lock(), root(), id));
    } else {
      idx[id] = e;
      ASSERT_TRUE(index_upsert(store.lock(), root(), id, e));
    }
    // The count of each type, which sizes the shares of a filtered search.
    const auto snap = load_index_shared(store, root());
    ASSERT_EQ(snap->type_rows.size(), snap->types.size());
    for (std::size_t t = 0; t < snap->types.size(); ++t) {
      std::uint32_t want = 0;
      // Adding the comparison counts 1 for each entry of this type.
      for (const auto& [key, value] : idx) want += value["type"] == snap->types[t];
      EXPECT_EQ(snap->type_rows[t], want) << "step " << step << " type " << snap->types[t];
    }
    // "audio" is never assigned, so its filter must find nothing, as PlainSearch does.
    for (const char* type : {"url", "text", "video", "audio"})
      for (const char* q : {"alpha", "beta"}) {
        SearchQuery query;
        query.q = q;
        query.type = type;
        const auto want = PlainSearch::run(root(), idx, query);
        std::vector<std::pair<std::string, std::uint64_t>> got;
        for (const Json& r : search_items(store, root(), q, type, "", "", "", "", false))
          got.emplace_back(r["id"].get<std::string>(), r["_score"].get<std::uint64_t>());
        ASSERT_EQ(got, want) << "step " << step << " type " << type << " q " << q;
      }
  }
}

// After the upsert only the new title matches. After the removal the entry is gone, and an empty
// query lists just the other entry.
TEST_F(Search, FollowsChangesToTheIndex) {
  Json a = entry("20240101-000000-000001");
  a["title"] = "alpha";
  index({a, entry("20240101-000000-000002")});
  EXPECT_EQ(run("alpha").size(), 1u);
  a["title"] = "beta";
  index_upsert(store.lock(), root(), "20240101-000000-000001", a);
  EXPECT_TRUE(run("alpha").empty());
  EXPECT_EQ(score(run("beta")), 10u);
  index_remove(store.lock(), root(), "20240101-000000-000001");
  EXPECT_TRUE(run("beta").empty());
  EXPECT_EQ(run("").size(), 1u);
}

// An index.json holding a JSON array of numbers gives empty results, with content search and
// without it.
TEST_F(Search, BrokenIndexGivesNothing) {
  put("index.json", "[1, 2]");
  EXPECT_TRUE(run("").empty());
  EXPECT_TRUE(run("x", true).empty());
}

}  // namespace
}  // namespace bc
