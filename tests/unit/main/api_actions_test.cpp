#include "main/api_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/api.hpp"
#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "store/items.hpp"
#include "store/search.hpp"
#include "support/index_copy.hpp"
#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

// The query parameters of the list action and the SearchQuery member each one sets.
const std::pair<const char*, std::string SearchQuery::*> PARAMS[] = {
    {"q", &SearchQuery::q},     {"type", &SearchQuery::type}, {"category", &SearchQuery::category},
    {"tag", &SearchQuery::tag}, {"from", &SearchQuery::from}, {"to", &SearchQuery::to},
    {"sort", &SearchQuery::sort},
};

QueryParams params_of(const SearchQuery& q) {
  QueryParams out;
  for (const auto& [name, member] : PARAMS)
    if (!(q.*member).empty()) out[name] = q.*member;
  return out;
}

// The list reply as it was made before the entries' text was copied into it: each entry
// of the page read back, parsed, "_score" put last, and the whole object dumped.
std::string reference_list_body(ItemStore& store, const std::filesystem::path& root, const SearchQuery& q) {
  const SearchHits hits = search_hits(store, root, q);
  Json items = Json::array();
  for (std::size_t i = 0; i < std::min<std::size_t>(hits.size(), 200); ++i) {
    const SearchHit hit = hits.at(i);
    const auto text = hits.index->text(hit.pos);
    std::optional<Json> parsed = text ? parse_json(*text) : std::nullopt;
    Json e = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    e.erase("_score");
    e.emplace("_score", hit.score);
    items.push_back(std::move(e));
  }
  Json r = Json::object();
  r["total"] = hits.size();
  r["page"] = 1;
  r["per"] = 200;
  r["items"] = std::move(items);
  r["ok"] = true;
  return dump_compact(r);
}

Json program_meta(const std::string& id, const std::string& created, int k) {
  Json m = new_item_meta(k % 2 ? "url" : "document", "Title " + std::to_string(k), "");
  m["id"] = id;
  m["created"] = created;
  m["summary"] = k % 3 ? "caf\u00e9 \"quoted\" back\\slash tab\t new\nline \u2603 \xf0\x9f\x98\x80 </script>"
                       : "plain summary with ctrl \x01\x1f and del \x7f";
  m["keywords"] = Json::array({"alpha", "Beta", "\u00c9cole"});
  m["tags"] = k % 2 ? Json::array({"Red", "blue"}) : Json::array();
  m["category"] = k % 2 ? "Work" : "Home";
  m["entities"] = Json{{"people", Json::array({"Ann"})}, {"places", Json::array()}};
  m["size"] = k % 2 ? Json(std::uint64_t{18446744073709551615ull}) : Json(-7);
  m["duration"] = k % 2 ? Json(12.5) : Json(1e-7);
  m["pages"] = nullptr;
  m["files"] = Json{{"text", "content.txt"}, {"page \"1\".html", "x/y"}};
  // Escapes at every place of a 16-byte block, the runs between them of every length.
  std::string notes;
  for (int run = 0; run < 40; ++run) notes += std::string(static_cast<std::size_t>(run + k), 'n') + "\"\\\n/"[run % 4];
  m["notes"] = notes;
  return m;
}

class ListReply : public testing::TempRoot {
 protected:
  ItemStore store;
  std::string list(const QueryParams& query) {
    ApiRequest req;
    req.query = query;
    req.query["per"] = "200";
    req.root = root();
    req.store = &store;
    return action_list(req).body;
  }
};

// A page of the list or of a search answers what the parse and dump of each entry
// answered, for entries the program wrote and entries written by hand, in every order and
// with every filter.
TEST_F(ListReply, SameBytesAsParsingEachEntry) {
  ItemIndex program;
  for (int k = 0; k < 12; ++k) {
    const std::string id = "2024010" + std::to_string(k % 9) + "-10000" + std::to_string(k % 10) + "-a" +
                           std::to_string(k);
    const std::string created = "2024-01-0" + std::to_string(1 + k % 3) + "T10:00:00+01:00";
    program[id] = make_index_entry(program_meta(id, created, k));
  }
  const std::string hand = R"({"h1":{"id":"h1","title":"caf\u00e9 \/ \u00E9\uD83D\uDE00","created":"2024-02-01","type":"url",
  "size":1.0e2,"tags":["Red"],"category":"work","_score":"old"},
  "h2" : { "id" : "h2", "title" : "dup", "title" : "second", "created" : "2024-02-02", "type" : "text" } ,
  "h3":["not","an","object"], "h4":"text", "h5":{}, "h6":{"id":"h6","created":"2024-02-03","n":-0,"big":123456789012345678901234,
  "k\"q":1,"summary":"red \u0000 \t tab","type":"url","tags":["red"]},
  "h7":{"id":"h7","created":"2024-02-04","title":"first"}, "h7":{"id":"h7","created":"2024-02-05","title":"later","type":"url"}})";
  const auto query = [](std::string q, std::string sort, std::string type = "", std::string category = "",
                        std::string tag = "", std::string from = "", std::string to = "") {
    return SearchQuery{q, type, category, tag, from, to, false, sort};
  };
  const std::vector<SearchQuery> queries = {
      query("", ""),
      query("", "title"),
      query("", "type"),
      query("", "oldest"),
      query("", "", "url"),
      query("", "", "", "WORK"),
      query("", "", "", "", "red"),
      query("", "", "", "", "", "2024-01-02", "2024-02-02"),
      query("caf\u00e9", ""),
      query("\"quoted\" title", "title"),
      query("red", "type"),
      query("t", "oldest", "url"),
  };
  for (const bool by_hand : {false, true}) {
    if (by_hand)
      put("index.json", hand);
    else
      save_index(store, root(), program);
    // What the program wrote reaches the reply by the copy, not by the parse.
    if (!by_hand) {
      const auto snap = load_index_shared(store, root());
      ASSERT_EQ(snap->rows.size(), program.size());
      for (std::size_t pos = 0; pos < snap->rows.size(); ++pos) {
        std::string copied;
        EXPECT_TRUE(append_compact_copy(snap->text(pos).value_or(""), copied)) << snap->rows[pos].row->id;
      }
    }
    for (const SearchQuery& q : queries) {
      std::string label = by_hand ? "by hand:" : "program:";
      for (const auto& [k, v] : params_of(q)) label += " " + k + "=" + v;
      EXPECT_EQ(list(params_of(q)), reference_list_body(store, root(), q)) << label;
      // The old way of making the page, still what search_items gives.
      const SearchHits hits = search_hits(store, root(), q);
      Json old = Json::array();
      for (Json& j : hits_json(hits, 0, hits.size())) old.push_back(std::move(j));
      EXPECT_EQ(hits_text(hits, 0, hits.size()), dump_compact(old)) << label;
      // A page from the middle: the entries read together and the parsed ones in their places.
      if (hits.size() > 3) {
        Json middle = Json::array();
        for (Json& j : hits_json(hits, 2, hits.size() - 1)) middle.push_back(std::move(j));
        EXPECT_EQ(hits_text(hits, 2, hits.size() - 1), dump_compact(middle)) << label << " (middle)";
      }
    }
  }
  // A page past the end.
  save_index(store, root(), program);
  EXPECT_EQ(list({{"page", "9"}}), R"({"total":12,"page":9,"per":200,"items":[],"ok":true})");
}

}  // namespace
}  // namespace bc
