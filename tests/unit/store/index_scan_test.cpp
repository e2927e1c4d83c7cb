#include "store/index_scan.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "store/facets.hpp"
#include "store/index_read.hpp"
#include "store/index_write.hpp"
#include "store/search.hpp"
#include "support/entry_oracle.hpp"
#include "support/index_copy.hpp"
#include "unit/store/store_fixture.hpp"

namespace bc {
namespace {

// What the scan decodes of each entry is what the JSON reader gives, whichever way the
// entry is decoded.
TEST(IndexScan, DecodesEntriesAsTheJsonReaderDoes) {
  const char* entries[] = {
      R"({"id":"a","title":"T\u00e9st \"q\" \\ \/ \n\t\ud83d\ude00","size":12})",
      R"({"title":null,"type":"url","tags":["x","y"],"keywords":[],"entities":{"places":["p"],"people":["a","b"]}})",
      R"({"title":5,"tags":["x",3,{"k":[1,2]}],"size":-3})",
      R"({"title":"first","title":"later","size":18446744073709551615})",
      R"({"size":18446744073709551616,"keywords":"not a list","entities":[1]})",
      R"({"size":-0,"dates":[true,null],"summary":{"a":1}})",
      R"({"entities":{"people":["a"],"people":["b"]},"category":["c"]})",
      R"({"size":1.5e3,"notes":"caf\u00e9","source":"s","created":"2024"})",
      R"([1,2,3])",
      R"("just text")",
      R"({})",
      "{ \"id\" : \"spaced\" ,\n \"tags\" : [ \"a\" , \"b\" ] }",
  };
  for (const char* e : entries) {
    const std::string file = std::string("{\"k\": ") + e + "}";
    std::vector<std::string> got;
    std::uint64_t off = 0, len = 0;
    ASSERT_EQ(scan_index_text(file,
                              [&](const ScannedMember& m) {
                                EntryFields f;
                                decode_entry(m.text, f);
                                got = all_of(f);
                                off = m.value_off;
                                len = m.value_len;
                              }),
              ScanResult::ok)
        << e;
    EntryFields want;
    fields_from_json(Json::parse(e), want);
    EXPECT_EQ(got, all_of(want)) << e;
    EXPECT_EQ(file.substr(off, len), e);
  }
}

// The scan accepts exactly the texts the JSON reader accepts.
TEST(IndexScan, AcceptsWhatTheJsonReaderAccepts) {
  const char* values[] = {
      "1e400",
      "-1e400",
      "1e-400",
      "123456789012345678901234567890",
      "01",
      "1.",
      "-",
      "1E+2",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\u0000\"",
      "\"\x7f\"",
      "\"\x01\"",
      "\"\xC3\"",
      "\"\xED\xA0\x80\"",
      "\"\\x\"",
      "tru",
      "nul",
      "[1,]",
      "{\"a\"}",
      "{\"a\":1,}",
      "[[[[]]]]",
      "\"\xF0\x9F\x98\x80\"",
  };
  for (const char* v : values) {
    const std::string file = std::string("{\"k\":{\"title\":") + v + ",\"x\":" + v + "}}";
    bool json_ok = true;
    try {
      json_ok = Json::parse(file).is_object();
    } catch (const std::exception&) {
      json_ok = false;
    }
    EXPECT_EQ(scan_index_text(file, [](const ScannedMember&) {}) == ScanResult::ok, json_ok) << v;
  }
  // Nesting: the top object is level 1.
  for (std::size_t depth : {511u, 512u, 513u}) {
    std::string file = "{\"k\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    EXPECT_EQ(scan_index_text(file, [](const ScannedMember&) {}) == ScanResult::ok, depth <= 512) << depth;
  }
}

// An entry's text is taken for the writer's own exactly when it is the pretty form of the
// value it holds, so that copying it leaves index.json as rendering would.
TEST(IndexScan, KnowsTheWritersOwnForm) {
  std::vector<std::string> texts = {
      "1.0", "1.50", "1e2", "100.0", "-0", "-0.0", "0", "-1", "1E400", "123e-10000000",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1.7976931348623157e+308", "5e-324", "0.1", "1.0000000000000002", "\"\\u00e9\"", "\"\xC3\xA9\"",
      "\"\\u001f\"", "\"\\u001F\"", "\"\\/\"", "\"/\"", "\"\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\u0008\"",
      "\"\\u007f\"", "\"\x7f\"", "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\"", "true", "null",
      "{}", "{ }", "[]", "[ ]", "{\n    \"a\": 1\n  }", "{\n  \"a\": 1\n}", "{\n    \"a\":1\n  }",
      "{\n    \"a\": 1,\n    \"a\": 2\n  }", "{\n    \"a\": 1,\n    \"b\": 2\n  }",
      "{\n    \"a\": 1 ,\n    \"b\": 2\n  }", "{\n    \"a\": 1,\n    \"b\": 2\n   }",
      "{\n    \"\\u0061\": 1,\n    \"a\": 2\n  }", "{\n    \"k\": {\n      \"a\": 1\n    },\n    \"b\": 2\n  }",
      "{\n    \"k\": {\n      \"a\": 1,\n      \"a\": 1\n    }\n  }",
      "[\n    1,\n    [\n      2\n    ]\n  ]", "[\n    1,\n    [\n      2\n    ]\n]", "[\n    1,\r\n    2\n  ]",
      "[\n\t1\n  ]",
      // Where the writer's form has a value: white space past the indentation, a closing
      // bracket, or nothing at all before the next line.
      "[\n    \n  ]", "{\n    \"t\": [\n      \n    ]\n  }", "[\n    ]", "[\n     1\n  ]",
      "[\n    1,\n     2\n  ]", "{\n     \"a\": 1\n  }", "{\n    \"a\":  true\n  }",
      "{\n    \"a\": 1,\n     \"a\": 1\n  }",
      // A number that ends an array.
      "{\"title\": [1E-2]}", "{\n    \"title\": [\n      1E-2\n    ]\n  }", "[\n    1E-2\n  ]",
      "[\n    2,\n    -0.5\n  ]", "[\n    2,\n    -5\n  ]",
  };
  // The valid texts of JSONTestSuite as they are, in the pretty form and compact.
  const std::filesystem::path suite =
      std::filesystem::path(BC_SOURCE_DIR) / "tests/fixtures/jsontestsuite/test_parsing";
  for (const auto& e : std::filesystem::directory_iterator(suite)) {
    if (!e.path().filename().string().starts_with("y_")) continue;
    auto text = read_file(e.path());
    ASSERT_TRUE(text.has_value());
    const std::size_t from = text->find_first_not_of(" \t\r\n"), to = text->find_last_not_of(" \t\r\n");
    texts.push_back(text->substr(from, to + 1 - from));
    const Json v = parse_json(*text).value();
    texts.push_back(own_form(v));
    texts.push_back(dump_compact(v));
  }
  std::size_t own = 0;
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    std::size_t value_len = 0;
    if (scan_index_text("{\"k\":" + t + "}", [&](const ScannedMember& m) { value_len = m.value_len; }) !=
        ScanResult::ok)
      continue;  // not a value the scan accepts: no question to ask
    ASSERT_EQ(value_len, t.size());
    const bool want = own_form(parse_json(t).value()) == t;
    // A copy of exactly the text's size, so that a read past its end is one past the memory.
    const auto exact = std::make_unique<char[]>(t.size());
    std::memcpy(exact.get(), t.data(), t.size());
    EXPECT_EQ(in_written_form(std::string_view(exact.get(), t.size())), want);
    own += want;
  }
  EXPECT_GT(own, 100u);
}

class IndexFiles : public testing::TempRoot {
 protected:
  ItemStore store;
  void replace_index(std::string_view text) { testing::replace_file(root(), "index.json", text); }
};

// Entries far larger than one read of the file, and members cut by the reads anywhere.
TEST_F(IndexFiles, ReadsAFileLargerThanItsBuffer) {
  ItemIndex index;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20240101-000000-%06x", i);
    const std::size_t n = i == 150 ? (9u << 20) : 1 + rng() % 60000;
    index[id] = Json{{"id", id}, {"title", std::string(n, 'a' + i % 26) + "\u00e9"}, {"n", i}};
  }
  save_index(store, root(), index);
  EXPECT_EQ(load_index(store, root()), index);
}

// The first read of the file asks for the 2 MiB buffer it starts in, less one byte kept
// spare; so much white space before the object puts the end of that read before any byte
// of it, and byte-order marks before it put that end inside one.
constexpr std::size_t FIRST_READ = (2u << 20) - 1;

// Wherever a read ends (inside a byte-order mark, in the white space before the opening
// brace or after it, inside a key, a string's escape or UTF-8 sequence, a number or a
// literal, on either side of a colon or a comma, in the white space after the object),
// both the scan and the store read what the JSON reader reads.
TEST_F(IndexFiles, ReadsTheSameWhereverAReadEnds) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string texts[] = {
      "{ \r\n\t \"a\\u00e9\" : {\"title\": \"x\\ud83d\\ude00\xC3\xA9\", \"size\": 12345} ,\n  \"b\": 1E-2,"
      "\"c\":[true,false,null] , \"d\"\t:\t-0.5e+3,\"e\":\"\\\"\"\n}\n \t",
      "{ \n }\n",
  };
  const auto reads_the_same = [&](const std::string& file, const std::string& text) {
    const Json want = parse_json(text).value();
    std::vector<std::string> keys, values, want_values;
    ASSERT_EQ(scan_index_text(file,
                              [&](const ScannedMember& m) {
                                keys.push_back(m.key);
                                values.push_back(dump_compact(parse_json(m.text).value()));
                              }),
              ScanResult::ok);
    for (const Json& v : want) want_values.push_back(dump_compact(v));
    EXPECT_EQ(keys, testing::keys_of(want));
    EXPECT_EQ(values, want_values);

    replace_index(file);
    ItemStore fresh;
    EXPECT_EQ(read_index(fresh, root()).state, IndexState::ok);
    ItemIndex want_index;
    for (const auto& [k, v] : want.items()) want_index[k] = v;
    EXPECT_EQ(load_index(fresh, root()), want_index);
  };
  for (const std::string& text : texts) {
    for (std::size_t at = 0; at <= text.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "read ends at " << at << " of " << ::testing::PrintToString(text));
      reads_the_same(std::string(FIRST_READ - at, ' ') + text, text);
    }
  }
  std::string boms;
  while (boms.size() < FIRST_READ) boms += bom;
  ASSERT_NE(boms.size(), FIRST_READ);  // the read ends inside the last mark
  reads_the_same(boms + texts[0], texts[0]);
}

// Whatever the helpers do with the batches of rows handed to them (run them at once, on
// threads of their own, never, or refuse them), the index read is the same.
TEST_F(IndexFiles, ReadsTheSameWhateverTheHelpersDo) {
  ItemIndex index;
  for (int i = 0; i < 3000; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20240101-000000-%06x", i);
    index[id] = Json{{"id", id},
                     {"created", std::to_string(i % 17)},
                     {"title", "T" + std::to_string(i)},
                     {"tags", Json::array({"t" + std::to_string(i % 5)})}};
  }
  save_index(store, root(), index);
  const auto plain = load_index_shared(store, root());
  std::vector<std::string> want;
  for (const IndexEntry& e : plain->rows) want.push_back(e.row->id + " " + std::string(e.row->title_lc()));

  std::mutex mu;
  std::vector<std::jthread> threads;
  for (const auto& p : testing::posters(mu, threads)) {
    ItemStore helped(p.post);
    const auto snap = load_index_shared(helped, root());
    std::vector<std::string> got;
    for (const IndexEntry& e : snap->rows) got.push_back(e.row->id + " " + std::string(e.row->title_lc()));
    EXPECT_EQ(got, want) << p.name;
    EXPECT_EQ(snap->newest, plain->newest) << p.name;
    EXPECT_EQ(load_index(helped, root()), index) << p.name;
  }
}

// A writer keeps every entry it did not change, in the pretty form, and what it carries
// over to the next snapshot (orders, facet counts) is what a fresh read of the file gives.
TEST_F(IndexFiles, WritersKeepOtherEntriesAndCarryWhatWasWorkedOut) {
  const std::string odd = R"({"created":"2024-01-02","title":"Odd",  "n":1.50,"tags":["T"]})";
  const std::string odd_pretty = "{\n    \"created\": \"2024-01-02\",\n    \"title\": \"Odd\",\n"
                                 "    \"n\": 1.5,\n    \"tags\": [\n      \"T\"\n    ]\n  }";
  replace_index(std::string("{\"20240101-000000-000001\":") + odd +
                R"(,"20240101-000000-000002":{"created":"2024-01-03","title":"b","keywords":["k"]}})");
  auto first = load_index_shared(store, root());
  first->by_title();
  first->by_type();
  facets(store, root());
  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    char id[32];
    std::snprintf(id, sizeof id, "20240101-000000-%06x", static_cast<unsigned>(3 + rng() % 12));
    if (rng() % 3 == 0) {
      index_remove(store.lock(), root(), id);
    } else {
      const char* types[] = {"url", "text", "image"};
      index_upsert(store.lock(), root(), id,
                   Json{{"created", "2024-01-0" + std::to_string(1 + rng() % 5)},
                        {"title", std::string(1, static_cast<char>('A' + rng() % 4))},
                        {"type", types[rng() % 3]},
                        {"keywords", Json::array({"k" + std::to_string(rng() % 3)})}});
    }
    const std::string text = get("index.json");
    ASSERT_NE(text.find("\"20240101-000000-000001\": " + odd_pretty), std::string::npos) << text;
    const auto carried = load_index_shared(store, root());
    ItemStore fresh_store;
    const auto fresh = load_index_shared(fresh_store, root());
    ASSERT_EQ(carried->rows.size(), fresh->rows.size());
    EXPECT_EQ(carried->newest, fresh->newest);
    EXPECT_EQ(carried->by_title(), fresh->by_title());
    EXPECT_EQ(carried->by_type(), fresh->by_type());
    EXPECT_EQ(summarise_facets(*carried), summarise_facets(*fresh));
    for (std::size_t i = 0; i < carried->rows.size(); ++i) EXPECT_EQ(carried->entry(i), fresh->entry(i));
  }
  EXPECT_TRUE(parse_json(get("index.json")));
}

// The scan reads the file from its start wherever the descriptor stands, also when the
// file takes several reads.
TEST_F(IndexFiles, ScansFromTheStartWhateverThePosition) {
  const std::string big(9u << 20, 'x');
  const std::string text = R"({"a": {"title": "A"}, "b": {"title": ")" + big + R"("}, "c": 1})";
  replace_index(text);
  const int fd = ::open((root() / "index.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (off_t at : {off_t{0}, off_t{1}, off_t{9}, static_cast<off_t>(text.size() / 2),
                   static_cast<off_t>(text.size()), static_cast<off_t>(text.size() + 100)}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(::lseek(fd, at, SEEK_SET), at);
    std::vector<std::string> got;
    EXPECT_EQ(scan_index(fd,
                         [&](const ScannedMember& m) {
                           got.push_back(m.key);
                           EXPECT_EQ(text.substr(m.value_off, m.value_len), m.text);
                         }),
              ScanResult::ok);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  }
  ::close(fd);
}

// A file changed in place while a writer copies from it is never mixed into the new one.
TEST_F(IndexFiles, AFileChangedInPlaceIsReadAfresh) {
  index_upsert(store.lock(), root(), "a", Json{{"created", "1"}, {"v", 1}});
  const auto before = load_index_shared(store, root());
  // An outside editor rewrites the same file.
  {
    const std::string text = R"({"b": {"created": "2", "v": 2}})";
    const int fd = ::open((root() / "index.json").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  index_upsert(store.lock(), root(), "c", Json{{"created", "3"}, {"v", 3}});
  const ItemIndex now = load_index(store, root());
  EXPECT_EQ(now.size(), 2u);
  EXPECT_EQ(now.at("b")["v"], 2);
  EXPECT_EQ(now.at("c")["v"], 3);
  // The older snapshot cannot read its entry back any more, and says so with an empty one.
  EXPECT_EQ(before->entry(0), Json::object());
}

}  // namespace
}  // namespace bc
