// The rerun and push actions of /api.php against the real program, with the AI service
// and the push endpoint stood in for on loopback.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/save_item.hpp"
#include "api/item_fixture.hpp"
#include "store/items.hpp"

namespace bc::test {
namespace {

// Items are written straight into the running program's storage and then acted on through
// /api.php, so each test controls the files and metadata a rerun or push starts from.
class ItemActions : public StubbedProgram {
 protected:
  // An item written through the item store, with the given files in its folder.
  std::string add_item(std::string_view type, const std::vector<std::pair<std::string, std::string>>& files,
                       Json files_map, std::optional<std::string> content = std::nullopt) {
    // The status, the error and an ai record with 7 calls are all old values, so a rerun's result
    // can be told apart from them: it must report calls 1, not 8.
    Json meta = new_item_meta(type, "Stored title", "source.bin");
    meta["files"] = std::move(files_map);
    meta["status"] = "stored";
    meta["error"] = "old error";
    meta["ai"] = {{"in", 5}, {"out", 5}, {"calls", 7}, {"model", "old"}, {"cost", 0}};
    const std::string id = json_str(meta, "id");
    // item_dir gives the item's folder under storage; the files are written there before the
    // metadata is saved.
    auto dir = item_dir(p->storage, id, true);
    EXPECT_TRUE(dir);
    for (const auto& [name, data] : files) {
      EXPECT_TRUE(write_file(*dir / name, data));
    }
    // content.txt is written apart from the files map, so an item can have text that no role
    // lists.
    if (content) {
      EXPECT_TRUE(write_file(*dir / "content.txt", *content));
    }
    // Saved through ItemStore so that meta.json is written the way the store writes it.
    ItemStore store;
    EXPECT_TRUE(test::save_item(store, p->storage, meta));
    return id;
  }

  HttpReply rerun(const std::string& id) { return post_form(p->port, {{"action", "rerun"}, {"id", id}}); }
  HttpReply push(const std::string& id) { return post_form(p->port, {{"action", "push"}, {"id", id}}); }

  Json last_model_request() const {
    auto r = seen("/v1/messages");
    return r.empty() ? Json() : Json::parse(r.back().body);
  }
  // "document" when a PDF went as a file, "image" for a picture, "text" when the item's text was
  // sent instead.
  static std::string first_block_type(const Json& body) {
    return json_str(body["messages"][0]["content"][0], "type");
  }
};

TEST_F(ItemActions, RerunChoosesPdfImageOrText) {
  model_answers(model_answer("New title"));
  const std::string pdf = make_pdf({"Document words"});
  const std::string id_pdf =
      add_item("document", {{"original.pdf", pdf}}, {{"original", "original.PDF"}}, "Doc text");
  // The role names the file with another letter case than on disk: it cannot be examined.
  auto r = rerun(id_pdf);
  ASSERT_EQ(r.status, 200) << r.body;
  // The case-mismatched role falls back to sending the stored text.
  EXPECT_EQ(first_block_type(last_model_request()), "text");

  const std::string id_pdf2 =
      add_item("document", {{"original.pdf", pdf}}, {{"original", "original.pdf"}}, "Doc text");
  r = rerun(id_pdf2);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(first_block_type(last_model_request()), "document");
  // The rerun answers with the whole saved record under "item" and this run's usage under "usage".
  Json m = r.json()["item"];
  EXPECT_EQ(m["status"], "done");
  EXPECT_EQ(m["error"], "");
  EXPECT_EQ(m["ai"]["calls"], 1u);  // this run only
  EXPECT_EQ(m["summary"], "A short summary.");
  EXPECT_EQ(r.json()["usage"]["calls"], 1u);
  // Compact dumps are compared, so the member order on disk must match the reply too.
  EXPECT_EQ(dump_compact(meta_on_disk(id_pdf2)), dump_compact(m));

  // An image of any size goes whole, with its type.
  const std::string png(25'000'000, 'p');
  const std::string id_img = add_item("image", {{"original.png", png}}, {{"original", "original.png"}});
  r = rerun(id_img);
  ASSERT_EQ(r.status, 200) << r.body;
  Json block = last_model_request()["messages"][0]["content"][0];
  EXPECT_EQ(block["source"]["media_type"], "image/png");
  // Base64 of 25,000,000 bytes is 4 × 8,333,334 = 33,333,336 characters, so more than 33,000,000
  // shows that nothing was cut or shrunk.
  EXPECT_GT(json_str(block["source"], "data").size(), 33'000'000u);

  // Text, then the description, then the placeholder.
  const struct {
    std::optional<std::string> content;
    std::string description;
    std::string sent;
  } texts[] = {
      {"Stored text body", "desc", "Stored text body"},
      {std::nullopt, "The description", "The description"},
      {std::nullopt, "", "(no text stored for this item)"},
  };
  // Each URL item has no files, so what is sent comes from content.txt, else the description, else
  // the fixed placeholder.
  for (const auto& t : texts) {
    const std::string id = add_item("url", {}, Json::object(), t.content);
    Json on_disk = meta_on_disk(id);
    // The description is set on the saved record and written again, because add_item always starts
    // from new_item_meta.
    json_set(on_disk, "description", t.description);
    ItemStore store;
    ASSERT_TRUE(test::save_item(store, p->storage, on_disk));
    r = rerun(id);
    ASSERT_EQ(r.status, 200) << r.body;
    Json sent = last_model_request();
    EXPECT_EQ(first_block_type(sent), "text");
    // Searched in the dumped content, since the text may sit inside a longer prompt.
    EXPECT_NE(sent["messages"][0]["content"].dump().find(t.sent), std::string::npos) << t.sent;
  }
}

TEST_F(ItemActions, RerunPdfSizeLimit) {
  model_answers(model_answer("x"));
  // The first size is still sent as a document; one byte more makes the rerun fall back to the
  // item's text.
  for (std::uint64_t size : {std::uint64_t{31457280}, std::uint64_t{31457281}}) {
    std::string pdf = make_pdf({"Big"});
    // Spaces are appended after the PDF bytes, so the file keeps its start and only its size
    // changes.
    pdf.resize(size, ' ');
    const std::string id =
        add_item("document", {{"original.pdf", pdf}}, {{"original", "original.pdf"}}, "Item text");
    auto r = rerun(id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(first_block_type(last_model_request()), size == 31457280 ? "document" : "text") << size;
  }
}

TEST_F(ItemActions, FailedRerunLeavesTheItemAlone) {
  model_answers(R"({"error":"nope"})", 500);
  const std::string id = add_item("text", {}, Json::object(), "Some text");
  const std::string before = read_file(p->storage / "items" / id / "meta.json").value_or("");
  auto r = rerun(id);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(json_str(r.json(), "error").find("HTTP 500"), std::string::npos) << r.body;
  // A failed rerun leaves meta.json byte for byte as it was, old error and old usage included.
  EXPECT_EQ(read_file(p->storage / "items" / id / "meta.json").value_or(""), before);

  // A well-formed id with no folder, a path that climbs out of storage and an empty id are all
  // reported the same way by both actions.
  for (const std::string bad : {"20240101-120000-abcdef", "../x", ""}) {
    EXPECT_EQ(rerun(bad).json()["error"], "Item not found.");
    auto pr = push(bad);
    EXPECT_EQ(pr.status, 500);
    EXPECT_EQ(pr.json()["error"], "Item not found.");
  }
}

TEST_F(ItemActions, PushSendsTheRecordAndTheListedFiles) {
  stub.on("POST", "/wf/api.php", [](const RecordedRequest&) {
    // The answer has an extra member, which the program's reply must not pass on.
    return TestResponse::json(R"({"ok":true,"id":77,"files":{"text":"stored"},"extra":1})");
  });
  // Of these roles only "text" and "th\"umb" may be sent. The others are a number, a file that
  // does not exist, a path out of the folder, and a file over the size limit.
  const std::string id = add_item("document", {{"content.txt", "Text body"}, {"thumb.jpg", "JPEGDATA"}},
                                  {{"text", "content.txt"},
                                   {"number", 5},
                                   {"gone", "missing.jpg"},
                                   {"escape", "../../../etc/hostname"},
                                   {"big", "big.bin"},
                                   {"th\"umb", "thumb.jpg"}});
  {
    // One byte over the limit: left out (a sparse file, nothing is written).
    std::ofstream(p->storage / "items" / id / "big.bin");
    fs::resize_file(p->storage / "items" / id / "big.bin", 262144001);
  }
  // Taken before the push, because the push then writes pushed_id and pushed_at into meta.json;
  // the record sent is the one from before.
  const std::string meta_text = dump_compact(meta_on_disk(id));
  auto r = push(id);
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply is rebuilt: the answer's id becomes web_id, files passes through, and the extra
  // member is dropped.
  EXPECT_EQ(r.body, R"({"web_id":77,"files":{"text":"stored"},"ok":true})");

  auto sent = seen("/wf/api.php");
  ASSERT_EQ(sent.size(), 1u);
  const RecordedRequest& req = sent[0];
  EXPECT_EQ(req.method, "POST");
  // "action=import" is added to the configured address's query.
  EXPECT_EQ(req.query, "action=import");
  // The token was configured as " tok-123 " and arrives trimmed.
  EXPECT_EQ(req.header("X-WF-AI-Token"), "tok-123");
  EXPECT_TRUE(req.header("Content-Type").starts_with("multipart/form-data; boundary="))
      << req.header("Content-Type");
  EXPECT_NE(req.header("User-Agent").find("Bramblecove/1.1"), std::string::npos);
  // The record comes first, then the files in the order of the files map, which Json keeps as
  // inserted.
  auto parts = parse_multipart(req);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "meta");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].content_type, "");
  EXPECT_EQ(parts[0].data, meta_text);
  EXPECT_EQ(parts[1].name, "text");
  EXPECT_EQ(parts[1].filename, "content.txt");
  EXPECT_EQ(parts[1].data, "Text body");
  EXPECT_EQ(parts[2].name, "th%22umb");  // quoted as browsers do
  EXPECT_EQ(parts[2].filename, "thumb.jpg");
  EXPECT_EQ(parts[2].data, "JPEGDATA");

  // A successful push records the remote id and a time on the item.
  Json m = meta_on_disk(id);
  EXPECT_EQ(m["pushed_id"], 77);
  EXPECT_FALSE(json_str(m, "pushed_at").empty());
  // A second push replaces both members in place and sends the record as it now is.
  stub.on("POST", "/wf/api.php", [](const RecordedRequest&) { return TestResponse::json(R"({"ok":true})"); });
  const std::string second_meta = dump_compact(m);
  r = push(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"web_id":null,"files":null,"ok":true})");
  // The second push sends the record with the first push's members in it.
  EXPECT_EQ(parse_multipart(seen("/wf/api.php").back())[0].data, second_meta);
  Json again = meta_on_disk(id);
  EXPECT_TRUE(again["pushed_id"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : again.items()) keys.push_back(k);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "pushed_at"), 1);
  // Replacing in place keeps pushed_id where it already was, as the record's last member.
  EXPECT_EQ(keys.back(), "pushed_id");
}

TEST_F(ItemActions, PushFailuresLeaveNoTrace) {
  const std::string id = add_item("text", {{"content.txt", "x"}}, {{"text", "content.txt"}});
  const std::string before = read_file(p->storage / "items" / id / "meta.json").value_or("");
  // The cases fix the rules: a status other than success, or an ok that is not the boolean true,
  // fails the push. The message is the answer's error when that is a string, else "HTTP " and the
  // status, and a body that is not JSON gets its own sentence.
  const struct {
    int status;
    std::string body;
    std::string content_type;
    std::string error;
  } cases[] = {
      {200, R"({"ok":"true"})", "application/json", "HTTP 200"},
      {200, R"({"ok":false,"error":"Token refused"})", "application/json", "Token refused"},
      {403, R"({"ok":true,"error":"Forbidden here"})", "application/json", "Forbidden here"},
      {403, R"({"error":42})", "application/json", "HTTP 403"},
      {200, R"([1,2])", "application/json", "HTTP 200"},
      {502, "<html>Bad gateway</html>", "text/html",
       "The server answered HTTP 502 with something that is not JSON."},
  };
  for (const auto& c : cases) {
    stub.on("POST", "/wf/api.php",
            [c](const RecordedRequest&) { return TestResponse::text(c.body, c.status, c.content_type); });
    auto r = push(id);
    EXPECT_EQ(r.status, 500) << c.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.body;
  }
  // An answer cut off after its status is one that is not JSON; one that never ends is
  // stopped at the cap.
  stub.on("POST", "/wf/api.php",
          [](const RecordedRequest&) { return TestResponse::cut_off(R"({"ok":true,"id")"); });
  auto cut = push(id);
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.json()["error"], "The server answered HTTP 200 with something that is not JSON.");
  stub.on("POST", "/wf/api.php", [](const RecordedRequest&) {
    // 1 MiB of spaces sent again and again without end, so only the program's cap stops the read.
    auto r = TestResponse::json(std::string(1 << 20, ' '));
    r.endless = true;
    return r;
  });
  auto endless = push(id);
  EXPECT_EQ(endless.status, 500);
  EXPECT_EQ(endless.json()["error"], "the answer is larger than 16 MB");
  // None of the failed pushes changed meta.json.
  EXPECT_EQ(read_file(p->storage / "items" / id / "meta.json").value_or(""), before);

  // A listed file that cannot be opened stops the push before anything is sent.
  const fs::path locked = p->storage / "items" / id / "content.txt";
  // No permissions at all, so opening the file for reading fails for any user but root.
  fs::permissions(locked, fs::perms::none);
  if (::access(locked.c_str(), R_OK) != 0) {  // not when the tests run as root
    stub.clear_requests();
    auto r = push(id);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(json_str(r.json(), "error").find("content.txt"), std::string::npos) << r.body;
    EXPECT_TRUE(seen("/wf/api.php").empty());
  }
  // Read access is given back so that the next push can open the file.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);

  // No one listening: the HTTP client's message.
  stub.on("POST", "/wf/api.php", [](const RecordedRequest&) { return TestResponse::drop(); });
  auto r = push(id);
  EXPECT_EQ(r.status, 500);
  // Only checked for being non-empty, as the text comes from the HTTP client.
  EXPECT_FALSE(json_str(r.json(), "error").empty());
}

// A redirect would carry the token and the item to another host: it is not followed, and
// it is the push's failure like any other status but success.
TEST_F(ItemActions, PushFollowsNoRedirect) {
  const std::string id = add_item("text", {{"content.txt", "words"}}, {{"text", "content.txt"}});
  const std::string before = read_file(p->storage / "items" / id / "meta.json").value_or("");
  // A second server that only the redirect points to; any request reaching it would carry the
  // token and the item.
  TestServer elsewhere;
  elsewhere.on("POST", "/take", [](const RecordedRequest&) {
    return TestResponse::json(R"({"ok":true,"id":"stolen","files":{}})");
  });
  for (const int status : {301, 302, 303, 307, 308}) {
    // Captured by reference: status and elsewhere are only used while this iteration's push runs.
    stub.on("POST", "/wf/api.php", [&](const RecordedRequest&) {
      auto r = TestResponse::redirect(elsewhere.url("/take"), status);
      // The redirect's body looks like a success, to show it is not taken as the push's answer
      // either.
      r.body = R"({"ok":true,"id":"from the redirect"})";
      r.headers.emplace_back("Content-Type", "application/json");
      return r;
    });
    auto r = push(id);
    EXPECT_EQ(r.status, 500) << status;
    EXPECT_EQ(r.json()["error"], "HTTP " + std::to_string(status)) << r.body;
  }
  // One request per redirect status and none repeated.
  EXPECT_EQ(seen("/wf/api.php").size(), 5u);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(read_file(p->storage / "items" / id / "meta.json").value_or(""), before);
}

TEST_F(ItemActions, PushAddressesAndBlankSettings) {
  stub.on("POST", "/wf/api.php",
          [](const RecordedRequest&) { return TestResponse::json(R"({"ok":true,"id":"w1"})"); });
  // The cases check that an address with a query keeps it and gets "&action=import", and that tabs
  // and newlines around the address are trimmed. A token or address that is blank once trimmed
  // stops the push before anything is sent.
  const struct {
    Json config;
    std::string query;  // "" when nothing may be sent
  } cases[] = {
      {{{"web_push_url", stub.url("/wf/api.php?x=1")}}, "x=1&action=import"},
      {{{"web_push_url", " \t" + stub.url("/wf/api.php") + "\n"}}, "action=import"},
      {{{"web_push_token", "   "}}, ""},
      {{{"web_push_url", ""}}, ""},
  };
  for (const auto& c : cases) {
    // Each case restarts the program, whose new storage is empty, so the item is added afterwards.
    start_program(c.config);
    stub.clear_requests();
    const std::string id = add_item("text", {}, Json::object());
    auto r = push(id);
    auto sent = seen("/wf/api.php");
    if (c.query.empty()) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.json()["error"],
                "Set the push address and AI token on the Settings page first (the token comes from "
                "Wrenfield Tools, "
                "Manage, AI access).");
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json()["web_id"], "w1");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].query, c.query);
    }
  }
}

// A rerun that arrives while an upload's AI step runs waits for it.
TEST_F(ItemActions, RerunWaitsForARunningUpload) {
  // The number of Messages requests open at once, and the highest it reached.
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  stub.on("POST", "/v1/messages", [&](const RecordedRequest&) {
    int now = ++in_flight;
    int prev = most.load();
    // Raises `most` to `now` unless another thread has already stored a larger value;
    // compare_exchange_weak reloads prev on each failure.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {}
    // Holding each answer for 500 ms leaves time for a second call to overlap if the two runs were
    // not serialized.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    --in_flight;
    return TestResponse::json(model_answer("t"));
  });
  const std::string id = add_item("text", {}, Json::object(), "Rerun me");
  HttpReply up, re;
  // The part has a filename and an empty content type, so no Content-Type line is sent for it.
  std::thread a([&] { up = post_multipart(p->port, {{"file", "a.txt", "", "Upload me"}}); });
  // The rerun is sent once the upload is inside its AI step, so it holds the capture lock.
  ASSERT_TRUE(stub.wait_for_requests(1, std::chrono::seconds(60)));
  std::thread b([&] { re = rerun(id); });
  a.join();
  b.join();
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(re.status, 200) << re.body;
  // A highest count of 1 means the two AI calls never overlapped.
  EXPECT_EQ(most.load(), 1);
  auto calls = seen("/v1/messages");
  ASSERT_EQ(calls.size(), 2u);
  // The upload's call comes first and the rerun's second, so the rerun waited rather than went
  // ahead.
  EXPECT_NE(calls[0].body.find("Upload me"), std::string::npos);
  EXPECT_NE(calls[1].body.find("Rerun me"), std::string::npos);
}

// Nested far past any reader's depth: a parser or printer that recursed per level would
// take the server down with it.
std::string deep_json(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// 100,000 nested arrays, given both as the whole answer and as the text inside an otherwise valid
// answer.
TEST_F(ItemActions, DeepAnswersReadAsNotJson) {
  const std::string id = add_item("text", {}, Json::object(), "Some text");
  const std::string before = read_file(p->storage / "items" / id / "meta.json").value_or("");
  // The wrapper parses, so only the record inside its text block is deep.
  const Json deep_record = {{"content", Json::array({Json{{"type", "text"}, {"text", deep_json(100'000)}}})},
                            {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  for (const std::string& answer : {deep_json(100'000), deep_record.dump()}) {
    model_answers(answer);
    auto r = rerun(id);
    EXPECT_EQ(r.status, 500) << r.body.substr(0, 200);
    EXPECT_EQ(read_file(p->storage / "items" / id / "meta.json").value_or(""), before);
  }
  stub.on("POST", "/wf/api.php",
          [](const RecordedRequest&) { return TestResponse::json(deep_json(100'000)); });
  auto r = push(id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["error"], "The server answered HTTP 200 with something that is not JSON.");
  // The list action still answering shows the server survived both kinds of deep answer.
  EXPECT_EQ(http_get(p->port, "/api.php?action=list").status, 200);
}

TEST_F(ItemActions, RerunOfAnItemTrashedMeanwhileCreatesNothing) {
  stub.on("POST", "/v1/messages", [](const RecordedRequest&) {
    TestResponse t = TestResponse::json(model_answer("Too late"));
    // The 600 ms delay holds the rerun inside its AI call while the item is deleted.
    t.delay = std::chrono::milliseconds(600);
    return t;
  });
  const std::string id = add_item("text", {}, Json::object(), "Some text");
  const std::string before = read_file(p->storage / "items" / id / "meta.json").value_or("");
  HttpReply reply;
  std::thread worker([&] { reply = rerun(id); });
  ASSERT_TRUE(stub.wait_for_requests(1, std::chrono::seconds(10)));
  auto del = post_form(p->port, {{"action", "delete"}, {"confirm", "1"}, {"id", id}});
  ASSERT_EQ(del.json()["trashed"], Json::array({id})) << del.body;
  worker.join();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json()["error"], "Item not found.");
  EXPECT_FALSE(fs::exists(p->storage / "items" / id));
  // The rerun's late result must not recreate the item, so the list stays empty.
  EXPECT_EQ(http_get(p->port, "/api.php?action=list").json()["total"], 0);
  // The trashed folder is whole and untouched, so it comes back as it was.
  EXPECT_EQ(read_file(p->storage / "trash" / id / "meta.json").value_or(""), before);
  // Restoring brings back the unchanged metadata from the trash.
  EXPECT_EQ(post_form(p->port, {{"action", "restore"}, {"id", id}}).status, 200);
  EXPECT_EQ(read_file(p->storage / "items" / id / "meta.json").value_or(""), before);
}

TEST_F(ItemActions, RerunReadsNoPipe) {
  model_answers(model_answer("Piped"));
  // Text item: its content.txt is a pipe, read as no text at all.
  const std::string text_id = add_item("url", {}, Json::object());
  // Opening a FIFO for reading blocks until a writer appears, so a rerun that opened it as a file
  // would hang; none is ever connected here.
  ASSERT_EQ(::mkfifo((p->storage / "items" / text_id / "content.txt").c_str(), 0600), 0);
  auto r = rerun(text_id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(last_model_request()["messages"][0]["content"].dump().find("(no text stored for this item)"),
            std::string::npos);
  // Image item: its original is a pipe, which cannot be sent; the rerun says so.
  const std::string image_id = add_item("image", {}, {{"original", "original.png"}});
  ASSERT_EQ(::mkfifo((p->storage / "items" / image_id / "original.png").c_str(), 0600), 0);
  r = rerun(image_id);
  // An image whose original is a pipe cannot be sent, and the rerun fails rather than falling back
  // to text.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(json_str(r.json(), "error").find("Not a regular file"), std::string::npos) << r.body;
}

// SIGTERM stops accepting at once but lets a running request finish and save, then the
// program exits 0.
TEST_F(ItemActions, StopSignalLetsTheRunningRequestFinish) {
  stub.on("POST", "/wf/api.php", [](const RecordedRequest&) {
    auto r = TestResponse::json(R"({"ok":true,"id":"w9"})");
    // The 1500 ms delay keeps the push running across the signal and the probe below.
    r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  const std::string id = add_item("text", {{"content.txt", "x"}}, {{"text", "content.txt"}});
  HttpReply reply;
  std::thread pushing([&] { reply = push(id); });
  ASSERT_TRUE(stub.wait_for_requests(1, std::chrono::seconds(30)));
  ASSERT_EQ(::kill(p->child->pid(), SIGTERM), 0);
  // Gives the program time to act on the signal before a new connection is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Connection(p->port).ok()) << "a new connection was accepted after the signal";
  pushing.join();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json_str(reply.json(), "web_id"), "w9");
  // Waits up to 10 s for the program to exit by itself after finishing the push.
  ASSERT_TRUE(p->child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(p->child->exit_code(), 0);
  EXPECT_EQ(p->child->term_signal(), 0);
  // The push that was running at the signal still saved its result.
  EXPECT_EQ(json_str(meta_on_disk(id), "pushed_id"), "w9");
}

}  // namespace
}  // namespace bc::test
