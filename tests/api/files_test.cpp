// /file.php downloads and multipart bodies received over real connections.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "support/save_item.hpp"
#include "api/program_fixture.hpp"
#include "platform/fs.hpp"
#include "store/items.hpp"

namespace bc::test {
namespace {

// Every request names this item id, and SetUp saves the item's record under it.
constexpr const char* ID = "20240301-101010-abc123";

// Each test gets a freshly started program holding one file item. SetUp then writes assorted files
// straight into that item's folder without going through the program, so that /file.php can be
// asked for names the record never lists.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    p = Program::start();
    ASSERT_TRUE(p);
    Json meta = new_item_meta("file", "A file", "");
    meta["id"] = ID;
    meta["files"] = Json{{"original", "original.pdf"}, {"thumb", "thumb.jpg"}};
    // The record's original name holds double quotes. HeadersInOrderAndTypes expects original.pdf
    // to be offered as "My quoted report.pdf", with the quotes dropped.
    meta["original_name"] = "My \"quoted\" report.pdf";
    ItemStore store;
    ASSERT_TRUE(test::save_item(store, p->storage, meta));
    dir = p->storage / "items" / ID;
    // The result is 1000 bytes, where byte i is '0' + i % 10 (byte 123 is '3'). The first byte is
    // then set to 'S' and the last to 'E', so a range that is off by one at either end shows in
    // the body.
    for (int i = 0; i < 1000; ++i) thousand.push_back(static_cast<char>('0' + i % 10));
    thousand[0] = 'S';
    thousand[999] = 'E';
    // data.bin is the file every range case reads, which is why 1000 is the total in each
    // Content-Range.
    put("data.bin", thousand);
    put("original.pdf", "%PDF-1.4 fake");
    put("thumb.jpg", "jpeg");
    put("page.html", "<script>alert(1)</script>");
    put("original.htm", "<b>x</b>");
    put("content.txt", "text");
    put("SCAN.PDF", "%PDF");
    put("empty.txt", "");
    put("picture.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
    // The name holds a control byte. The type test expects such a file to be served with a bare
    // "inline" disposition that carries no filename.
    put("line\x01name.png", "png");
    // A subfolder in the item folder, asked for as f=folder in NotFound, which expects a 404.
    fs::create_directory(dir / "folder");
  }
  // ASSERT_TRUE inside a void helper returns only from put, so a failed write marks the test
  // failed while SetUp goes on.
  void put(const std::string& name, std::string_view data) { ASSERT_TRUE(write_file(dir / name, data)); }
  // The query is appended after "id=ID&", so an empty query still sends the id and leaves out f, a
  // case NotFound expects to be a 404.
  HttpReply get(const std::string& query, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http_get(p->port, "/file.php?id=" + std::string(ID) + "&" + query, headers);
  }

  std::unique_ptr<Program> p;
  fs::path dir;
  std::string thousand;
};

// Each case is traced by the table. A suffix "-100" of 1000 bytes gives 900-999, and "-5000" is
// clamped to the whole file. "abc-10" is read as 0-10 and "5" as 5-999. Several ranges are
// answered with one 206 covering the whole file, and a capitalised "Bytes" unit is ignored, giving
// a plain 200.
TEST_F(Files, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    // The start and end are inclusive byte offsets. They are left unchecked for 416 cases.
    std::uint64_t start, end;  // for 200/206
  };
  const Case cases[] = {
      {"bytes=0-99", 206, 0, 99},    {"bytes=900-", 206, 900, 999},
      {"bytes=-100", 206, 900, 999}, {"bytes=-5000", 206, 0, 999},
      {"bytes=0-5000", 206, 0, 999}, {"bytes=abc-10", 206, 0, 10},
      {"bytes=5", 206, 5, 999},      {"bytes=0-10,20-30", 206, 0, 999},
      {"bytes=-", 206, 0, 999},      {"bytes=1000-", 416, 0, 0},
      {"bytes=500-100", 416, 0, 0},  {"bytes=-0", 416, 0, 0},
      {"Bytes=0-10", 200, 0, 999},   {"", 200, 0, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    auto r = get("f=data.bin", h);
    ASSERT_EQ(r.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(r.header("Content-Range"), "bytes */1000");
      EXPECT_EQ(r.body, "");
      continue;
    }
    // Because the end is inclusive, the length is end - start + 1: bytes=0-99 gives 100 bytes.
    EXPECT_EQ(r.body, thousand.substr(c.start, c.end - c.start + 1));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.end - c.start + 1));
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    // Only a 206 may carry Content-Range. A 200 reply must not have the header at all.
    if (c.status == 206)
      EXPECT_EQ(r.header("Content-Range"),
                "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
    else
      EXPECT_FALSE(r.has_header("Content-Range"));
  }
  auto empty = get("f=empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  // An empty file has no byte 0, so even an open range "bytes=0-" gets a 416 with total 0.
  auto empty_range = get("f=empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty_range.status, 416);
  EXPECT_EQ(empty_range.header("Content-Range"), "bytes */0");
}

// The first six header names of a 206 must come in exactly this order. Any headers after them are
// not checked.
TEST_F(Files, HeadersInOrderAndTypes) {
  auto r = get("f=data.bin", {{"Range", "bytes=1-2"}});
  std::vector<std::string> names;
  for (auto& [k, v] : r.headers) names.push_back(k);
  std::vector<std::string> want = {"Content-Type",        "Content-Length",         "Accept-Ranges",
                                   "Content-Disposition", "X-Content-Type-Options", "Content-Range"};
  ASSERT_GE(names.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), want);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox; frame-ancestors 'none'");

  struct Case {
    std::string f;
    std::string type;
    std::string disposition;
  };
  // HTML files are served as plain text. Any present dl value, even "0", makes the disposition an
  // attachment, while an empty dl stays inline. "sub/thumb.jpg" must be answered as thumb.jpg
  // itself.
  const Case cases[] = {
      {"page.html", "text/plain; charset=utf-8", "inline; filename=\"page.html\""},
      {"original.htm", "text/plain; charset=utf-8", "inline; filename=\"original.htm\""},
      {"content.txt", "text/plain; charset=utf-8", "inline; filename=\"content.txt\""},
      {"thumb.jpg", "image/jpeg", "inline; filename=\"thumb.jpg\""},
      {"SCAN.PDF", "application/pdf", "inline; filename=\"SCAN.PDF\""},
      {"original.pdf", "application/pdf", "inline; filename=\"My quoted report.pdf\""},
      {"original.pdf&dl=1", "application/pdf", "attachment; filename=\"My quoted report.pdf\""},
      {"thumb.jpg&dl=0", "image/jpeg", "attachment; filename=\"thumb.jpg\""},
      {"thumb.jpg&dl=", "image/jpeg", "inline; filename=\"thumb.jpg\""},
      {"sub/thumb.jpg", "image/jpeg", "inline; filename=\"thumb.jpg\""},
      {"picture.svg", "image/svg+xml", "inline; filename=\"picture.svg\""},
      {url_encode("line\x01name.png"), "image/png", "inline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    auto a = get("f=" + c.f);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), c.type);
    EXPECT_EQ(a.header("Content-Disposition"), c.disposition);
  }
}

TEST_F(Files, NotFound) {
  // A named pipe that nobody writes to. It must be answered with a 404 rather than opened and
  // waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  // A NUL ends the name where the file system reads it: these must not reach meta.json or
  // thumb.jpg (served with the type of a name the requester chose).
  for (std::string q :
       {"f=meta.json", "f=..%2Fother%2Fmeta.json", "f=", "f=folder", "f=..", "f=missing.bin", "f=a%2F..", "",
        "f=meta.json%00", "f=thumb.jpg%00.svg", "f=thumb.jpg%00", "f=pipe.bin"}) {
    SCOPED_TRACE(q);
    auto r = get(q);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // An id of ".." and a request with no id at all are refused in the same way.
  EXPECT_EQ(http_get(p->port, "/file.php?id=..&f=data.bin").status, 404);
  EXPECT_EQ(http_get(p->port, "/file.php?f=data.bin").status, 404);
}

TEST_F(Files, PipesInAnItemFolderHoldNoThread) {
  // Nobody ever writes to these pipes: a reader that opened one would wait for good.
  std::vector<std::unique_ptr<Connection>> waiting;
  // Each pipe is requested on its own connection, and the connections are kept in the vector, so
  // that all 16 requests are outstanding at once.
  for (int i = 0; i < 16; ++i) {
    const std::string name = "pipe" + std::to_string(i) + ".txt";
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    waiting.push_back(std::make_unique<Connection>(p->port));
    ASSERT_TRUE(
        waiting.back()->send(request_text("GET", "/file.php?id=" + std::string(ID) + "&f=" + name, p->port)));
  }
  // Every pipe request must get a 404 within 10 seconds. The api request that follows must still
  // be answered, which shows no worker is left blocked.
  for (auto& c : waiting) EXPECT_EQ(c->read_reply(std::chrono::seconds(10)).status, 404);
  auto r = http_get(p->port, "/api.php?action=get&id=" + std::string(ID));
  EXPECT_EQ(r.status, 200);
}

// A multipart body as a browser sends it.
std::string multipart(
    const std::string& boundary,
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string, std::string>>& parts) {
  // Each part starts with "--boundary" and a Content-Disposition line naming the field, with an
  // optional filename. An optional Content-Type comes next, then a blank line, the data and CRLF.
  // The closing delimiter ends the body.
  std::string body;
  for (const auto& [name, filename, type, data] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) body += "; filename=\"" + *filename + "\"";
    body += "\r\n";
    if (!type.empty()) body += "Content-Type: " + type + "\r\n";
    body += "\r\n" + data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

std::set<std::string> incoming_files(const fs::path& storage) {
  std::set<std::string> names;
  std::error_code ec;
  // The error_code overload is used, so a missing .incoming folder gives an empty set instead of
  // throwing.
  for (auto& e : fs::directory_iterator(storage / ".incoming", ec))
    names.insert(e.path().filename().string());
  return names;
}

TEST_F(Files, MultipartBodiesSplitAnywhere) {
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  std::string payload;
  // 300000 bytes of (i * 7) & 0xFF. Since 7 is odd, every 256 bytes run through all byte values (i
  // = 37 gives 3).
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>((i * 7) & 0xFF));
  // Bytes in the payload that look like the start of a delimiter.
  payload.insert(1000, "\r\n--" + boundary.substr(0, 20));
  // The parts are a file part named "file" (kept), a file part named "photo" (dropped), a text
  // field that is also named "file", a text field with a charset, and action=stats, which selects
  // the reply.
  std::string body = multipart(boundary, {{"file", "photo one.jpg", "image/jpeg", payload},
                                          {"photo", "other.png", "image/png", "not an upload"},
                                          {"file", std::nullopt, "", "a text field named file"},
                                          {"note", std::nullopt, "text/plain; charset=ISO-8859-1", "caf\xE9"},
                                          {"action", std::nullopt, "", "stats"}});
  std::string head = "POST /api.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p->port) +
                     "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string request = head + body;

  // Pieces that end inside the head, inside a delimiter, one byte at a time over a part
  // boundary, and large ones.
  std::size_t delim = head.size() + body.find("\r\n--" + boundary, 100000);
  // The first piece is 10 bytes. The second ends 3 bytes into the body, and the third is 40 bytes.
  // pos counts what has been sent so far, so the next piece stops 3 bytes into the real delimiter.
  std::vector<std::size_t> pieces = {10, head.size() - 10 + 3, 40};
  std::size_t pos = pieces[0] + pieces[1] + pieces[2];
  pieces.push_back(delim + 3 - pos);
  for (int i = 0; i < 20; ++i) pieces.push_back(1);
  pieces.push_back(65536);
  pieces.push_back(7);

  auto before = incoming_files(p->storage);
  auto r = http_raw(p->port, request, pieces);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["version"], "1.1.0");

  // The one file part named "file" stays in .incoming under its temporary name, whole;
  // the part named photo was deleted.
  auto after = incoming_files(p->storage);
  std::vector<std::string> added;
  for (const auto& n : after)
    if (!before.count(n)) added.push_back(n);
  // Exactly one new name may appear in .incoming, however many file parts the body held.
  ASSERT_EQ(added.size(), 1u);
  std::string prefix = "up-";
  EXPECT_EQ(added[0].rfind(prefix, 0), 0u);
  // The name is checked for its shape: "up-", then text up to a '-' found from index 3, then
  // exactly 8 more characters. For "up-abc-12345678", the '-' is at 6 and 6 + 1 + 8 = 15, the
  // size.
  EXPECT_EQ(added[0].size(), added[0].find('-', 3) + 1 + 8) << added[0];
  // The stored file must equal the payload byte for byte, including the bytes that only look like
  // a delimiter.
  EXPECT_EQ(read_file(p->storage / ".incoming" / added[0]).value_or(""), payload);
}

TEST_F(Files, MultipartTextFieldsReachTheAction) {
  const std::string b = "xyz";
  std::string body =
      multipart(b, {{"action", std::nullopt, "", "update"},
                    {"id", std::nullopt, "", ID},
                    {"title", std::nullopt, "text/plain; charset=windows-1252", "Caf\xE9 \x93quoted\x94"},
                    {"notes", std::nullopt, "", "\xEF\xBB\xBFwith bom"},
                    {"file", std::nullopt, "", "plain"}});
  // The Content-Type is in mixed case and the boundary is quoted, and both must still be
  // recognised.
  std::string request = "POST /api.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p->port) +
                        "\r\nContent-Type: Multipart/Form-Data; boundary=\"" + b +
                        "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The first piece stops 30 bytes short of the end, and the pieces after it are single bytes.
  auto r = http_raw(p->port, request, {request.size() - 30, 1, 1, 1});
  ASSERT_EQ(r.status, 200) << r.body;
  auto item = r.json()["item"];
  EXPECT_EQ(item["title"], "Caf\xC3\xA9 \"quoted\"");
  // Each field comes back as UTF-8, decoded by its part's charset where one is given, and the byte
  // order mark in front of the notes is dropped.
  EXPECT_EQ(item["notes"], "with bom");

  // A malformed sequence is one U+FFFD where it stands; the rest of the field is kept.
  body =
      multipart(b, {{"action", std::nullopt, "", "update"},
                    {"id", std::nullopt, "", ID},
                    {"title", std::nullopt, "text/plain; charset=UTF-16LE", std::string("h\0\x00\xD8i\0", 6)},
                    {"notes", std::nullopt, "text/plain; charset=Shift_JIS", "\x82\xA0\x85\x40\x82"}});
  request = "POST /api.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p->port) +
            "\r\nContent-Type: multipart/form-data; boundary=" + b +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  r = http_raw(p->port, request);
  ASSERT_EQ(r.status, 200) << r.body;
  item = r.json()["item"];
  // Each broken sequence comes out as U+FFFD, encoded as EF BF BD, with the valid characters
  // around it kept.
  EXPECT_EQ(item["title"], "h\xEF\xBF\xBDi");
  EXPECT_EQ(item["notes"], "\xE3\x81\x82\xEF\xBF\xBD@\xEF\xBF\xBD");
}

TEST_F(Files, BrokenMultipartBodiesAreReadErrors) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  // The header case sends 20000 bytes with no end to the headers, which is more than the 16 KiB a
  // part's headers may take.
  const Case cases[] = {
      {"no boundary", "multipart/form-data", "--x\r\n\r\n\r\n--x--"},
      {"no closing delimiter", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\ndata"},
      {"headers never end", "multipart/form-data; boundary=x", "--x\r\n" + std::string(20000, 'h')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = "POST /api.php?action=stats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p->port) +
                      "\r\nContent-Type: " + c.content_type +
                      "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    auto r = http_raw(p->port, req);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().value("error", "").rfind("The request could not be read: ", 0), 0u) << r.body;
  }
  // A Content-Type with a byte outside visible ASCII counts as absent: the body is read
  // as a form instead.
  std::string req =
      "POST /api.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p->port) +
      "\r\nContent-Type: multipart/form-data; boundary=\xE9\r\nContent-Length: 13\r\n\r\naction=stats&";
  EXPECT_EQ(http_raw(p->port, req).status, 200);
}

// A part's headers are held to 16 KiB however the body arrives: sent at once, or in
// pieces of which one ends inside the blank line that closes them.
TEST_F(Files, MultipartHeaderBoundDoesNotDependOnThePieces) {
  constexpr std::size_t MAX = 16 * 1024;
  for (std::size_t size : {MAX, MAX + 1}) {
    std::string block = "Content-Disposition: form-data; name=\"action\"\r\nX-Pad: ";
    // The padding brings the part's headers, up to the CRLF CRLF that closes them, to exactly
    // `size` bytes. That is 16384 bytes, which must pass, and 16385, which must be refused.
    block.append(size - block.size(), 'h');
    const std::string body = "--x\r\n" + block + "\r\n\r\nstats\r\n--x--\r\n";
    const std::string head = "POST /api.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p->port) +
                             "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    // This is the offset in the whole request of the blank line that ends the part's headers.
    const std::size_t blank = head.size() + body.find("\r\n\r\n");
    for (std::size_t into : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::to_string(size) + " bytes of headers, cut " + std::to_string(into) +
                   " bytes into their end");
      // Each piece smaller than one read of the body, so that it is read on its own.
      std::vector<std::size_t> pieces;
      // With into 0, the pieces are left empty and the request goes out at once. Otherwise the
      // first piece ends 8000 bytes into the body, and the second ends `into` bytes into the blank
      // line: into 2 stops right after the first CRLF.
      if (into > 0) pieces = {head.size() + 8000, blank + into - head.size() - 8000};
      auto r = http_raw(p->port, head + body, pieces);
      if (size <= MAX) {
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["version"], "1.1.0");
      } else {
        ASSERT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json()["error"],
                  "The request could not be read: the headers of a multipart part are too large");
      }
    }
  }
}

TEST_F(Files, ExpectContinueAndChunkedBodies) {
  std::string body = "action=update&id=" + std::string(ID) + "&title=Chunked";
  std::string req = "POST /api.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p->port) +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n"
                    "Expect: 100-continue\r\n\r\n";
  Connection c(p->port);
  ASSERT_TRUE(c.send(req));
  auto cont = c.read_reply();
  EXPECT_EQ(cont.status, 100);
  char size[16];
  // The first chunk's size is written in hex. The body is 17 + 22 + 14 = 53 bytes, so the first
  // chunk is 48 bytes, written "30". The second chunk is the last 5 bytes, and a zero-size chunk
  // ends the body.
  std::snprintf(size, sizeof size, "%zx\r\n", body.size() - 5);
  c.send(size + body.substr(0, body.size() - 5) + "\r\n5\r\n" + body.substr(body.size() - 5) +
         "\r\n0\r\n\r\n");
  auto r = c.read_reply();
  ASSERT_EQ(r.status, 200) << r.body;
  // The title can only be "Chunked" if the two chunks were joined into a single form.
  EXPECT_EQ(r.json()["item"]["title"], "Chunked");
}

}  // namespace
}  // namespace bc::test
