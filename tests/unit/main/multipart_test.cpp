/*
 * Tests the streaming multipart/form-data parser and the boundary, parameter and charset helpers
 * beside it. A MultipartParser is built with a boundary, fed bytes in any number of pieces, then
 * finished. It reports each part to a MultipartSink as begin_part, data pieces and end_part.
 * Recorder joins each part's data, so results can be compared whatever the piece count. The shared
 * BODY and expect_body_parts let several feeding patterns be checked against one answer.
 */
#include "main/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/charset.hpp"

namespace bc {
namespace {

// Records what the parser reports; data pieces of one part are joined.
struct Recorder : MultipartSink {
  struct Part {
    IncomingPart head;
    std::string data;
    bool ended = false;
  };
  std::vector<Part> parts;
  // Counting part_data calls and their largest size lets tests bound how finely or coarsely data
  // is handed on.
  std::size_t pieces = 0;
  std::size_t largest_piece = 0;

  Result<void> begin_part(const IncomingPart& p) override {
    parts.push_back({p, {}, false});
    return {};
  }
  Result<void> part_data(std::string_view d) override {
    // Data must follow a begin_part; this flags a parser that breaks that order.
    EXPECT_FALSE(parts.empty());
    parts.back().data.append(d);
    ++pieces;
    largest_piece = std::max(largest_piece, d.size());
    return {};
  }
  Result<void> end_part() override {
    parts.back().ended = true;
    return {};
  }
};

// The body covers a preamble that is skipped and a file name with backslashes and a space. Its
// near-delimiters (--XyNot, a lone CR, --X) stay data because only a full CRLF--XyZ delimits. It
// also has spaces after a delimiter, a lower-case header name, an empty filename with empty data,
// and an epilogue ignored despite holding the boundary.
const std::string BODY =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"action\"\r\n"
    "\r\n"
    "upload\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\docs\\a b.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--XyNot a delimiter\r\n\r\n-\r\r\n--X\r\n"
    "--XyZ  \r\n"
    "content-disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

// The CRLF before each delimiter belongs to the delimiter, so the file data ends in --X with no
// line break.
void expect_body_parts(const Recorder& r) {
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].head.name, "action");
  EXPECT_FALSE(r.parts[0].head.file_name.has_value());
  EXPECT_EQ(r.parts[0].data, "upload");
  EXPECT_EQ(r.parts[1].head.name, "file");
  EXPECT_EQ(r.parts[1].head.file_name.value_or("?"), "C:\\docs\\a b.txt");
  EXPECT_EQ(r.parts[1].head.content_type.value_or("?"), "text/plain");
  EXPECT_EQ(r.parts[1].data, "line one\r\n--XyNot a delimiter\r\n\r\n-\r\r\n--X");
  // An empty filename is present but empty, unlike the missing one of part 0.
  EXPECT_EQ(r.parts[2].head.file_name.value_or("?"), "");
  EXPECT_FALSE(r.parts[2].head.content_type.has_value());
  EXPECT_EQ(r.parts[2].data, "");
  for (const auto& p : r.parts) EXPECT_TRUE(p.ended);
}

TEST(Multipart, WholeBodyAtOnce) {
  MultipartParser p("XyZ");
  Recorder r;
  auto fed = p.feed(BODY, r);
  ASSERT_TRUE(fed) << fed.error().message;
  ASSERT_TRUE(p.finish(r));
  EXPECT_TRUE(p.done());
  expect_body_parts(r);
}

TEST(Multipart, EverySplitPointGivesTheSameParts) {
  // Three feeds, at every first cut and every seventh second cut after it, include empty pieces,
  // so a delimiter or header split at any byte must give the same parts.
  for (std::size_t cut = 0; cut <= BODY.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= BODY.size(); cut2 += 7) {
      SCOPED_TRACE("cuts at " + std::to_string(cut) + ", " + std::to_string(cut2));
      MultipartParser p("XyZ");
      Recorder r;
      ASSERT_TRUE(p.feed(std::string_view(BODY).substr(0, cut), r));
      ASSERT_TRUE(p.feed(std::string_view(BODY).substr(cut, cut2 - cut), r));
      ASSERT_TRUE(p.feed(std::string_view(BODY).substr(cut2), r));
      ASSERT_TRUE(p.finish(r));
      expect_body_parts(r);
    }
  }
}

TEST(Multipart, ByteByByte) {
  MultipartParser p("XyZ");
  Recorder r;
  for (char c : BODY) ASSERT_TRUE(p.feed(std::string_view(&c, 1), r));
  ASSERT_TRUE(p.finish(r));
  expect_body_parts(r);
}

// No closing delimiter is fed until the end, yet all 4 MiB must already be with the sink, since a
// run of a cannot start a delimiter.
TEST(Multipart, LargePartIsPassedOnAsItArrives) {
  std::string head = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n";
  MultipartParser p("b");
  Recorder r;
  ASSERT_TRUE(p.feed(head, r));
  std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(p.feed(chunk, r));
  // Everything fed so far (4 MiB) has been handed on, not held back.
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].data.size(), 64u * chunk.size());
  // No piece exceeds a chunk plus a few held-back bytes, so data does not pile up across feeds.
  EXPECT_LE(r.largest_piece, chunk.size() + 8);
  ASSERT_TRUE(p.feed("\r\n--b--", r));
  ASSERT_TRUE(p.finish(r));
  EXPECT_EQ(r.parts[0].data.size(), 64u * chunk.size());
}

// Large fed pieces reach the sink as views of the caller's bytes, in a few pieces per feed,
// whatever the data holds (runs of CRs and near-delimiters included).
TEST(Multipart, PartDataIsHandedOnInPlace) {
  std::string head = "--bound\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string chunk;
  };
  // All CRs might each start a delimiter, and CRLF--boun repeats all but the last byte of
  // CRLF--bound.
  const Case cases[] = {
      {"letters", std::string(1 << 20, 'a')},
      {"carriage returns", std::string(1 << 20, '\r')},
      {"near delimiters",
       [] {
         std::string c;
         while (c.size() < (1u << 20)) c += "\r\n--boun";
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes whose view lies inside the buffer being fed were handed on without a copy into the
    // parser's storage.
    struct InPlace : Recorder {
      const std::string* fed = nullptr;
      std::size_t in_place = 0;
      Result<void> part_data(std::string_view d) override {
        if (fed && d.data() >= fed->data() && d.data() + d.size() <= fed->data() + fed->size())
          in_place += d.size();
        return Recorder::part_data(d);
      }
    } r;
    MultipartParser p("bound");
    ASSERT_TRUE(p.feed(head, r));
    for (int i = 0; i < 4; ++i) {
      std::string piece = c.chunk;  // a fresh buffer each time, as a socket read gives
      r.fed = &piece;
      ASSERT_TRUE(p.feed(piece, r));
      // Cleared before the buffer dies, so the closing feed is not checked against a destroyed
      // string.
      r.fed = nullptr;
    }
    ASSERT_TRUE(p.feed("\r\n--bound--\r\n", r));
    ASSERT_TRUE(p.finish(r));
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].data, c.chunk + c.chunk + c.chunk + c.chunk);
    // Up to 16 bytes per feed may come from the parser's own storage instead.
    EXPECT_GE(r.in_place, 4 * c.chunk.size() - 4 * 16);
    // At most 14 calls for four 1 MiB feeds, so data is not split at every CR or near-delimiter.
    EXPECT_LE(r.pieces, 4u * 3 + 2);
  }
}

// A body may be rejected by feed or by finish. finish runs only if feed succeeded, through the
// short-circuit.
TEST(Multipart, Errors) {
  struct Case {
    const char* name;
    std::string body;
  };
  // --bQ matches the boundary b but is followed by neither -- nor a line end, unlike --XyNot in
  // BODY, which never matched.
  const Case cases[] = {
      {"no delimiter at all", "just text"},
      {"ends inside a part", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"ends inside headers", "--b\r\nContent-Disposition: form-data"},
      {"garbage after delimiter", "--b\r\n\r\nx\r\n--bQ\r\n"},
      {"headers too large",
       "--b\r\nX-Long: " + std::string(MultipartParser::MAX_HEADER_BYTES + 10, 'h') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartParser p("b");
    Recorder r;
    auto fed = p.feed(c.body, r);
    bool failed = !fed || !p.finish(r);
    EXPECT_TRUE(failed);
  }
}

// What a parser makes of `body` fed in pieces cut at `cuts` (ascending): the name and
// data of each part, or the error.
std::string outcome(std::string_view body, const std::vector<std::size_t>& cuts) {
  // Gives name=data; for each part, or the error message, so different cuts compare as one string.
  MultipartParser p("b");
  Recorder r;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
    if (auto fed = p.feed(body.substr(from, to - from), r); !fed) return fed.error().message;
    from = to;
  }
  if (auto ended = p.finish(r); !ended) return ended.error().message;
  std::string out;
  for (const auto& part : r.parts) out += part.head.name + "=" + part.data + ";";
  return out;
}

// Header blocks from one below to five above MAX_HEADER_BYTES must be accepted at or below the
// bound and rejected above it, however the body is cut. The terminating blank line is not counted,
// since exactly MAX passes.
TEST(Multipart, HeaderBoundHoldsInAnyPieces) {
  constexpr std::size_t MAX = MultipartParser::MAX_HEADER_BYTES;
  const std::string opening = "--b\r\n";
  for (std::size_t size : {MAX - 1, MAX, MAX + 1, MAX + 3, MAX + 4, MAX + 5}) {
    SCOPED_TRACE("a header block of " + std::to_string(size) + " bytes");
    std::string block = "Content-Disposition: form-data; name=\"f\"\r\nX-Pad: ";
    block.append(size - block.size(), 'h');
    const std::string body = opening + block + "\r\n\r\nv\r\n--b--";
    const std::string want = size <= MAX ? "f=v;" : "the headers of a multipart part are too large";
    EXPECT_EQ(outcome(body, {}), want);
    // Cut once anywhere from before the bound to past the blank line, and byte by byte.
    for (std::size_t at = opening.size() + MAX - 4; at <= opening.size() + size + 6; ++at)
      EXPECT_EQ(outcome(body, {at}), want) << "cut at " << at;
    std::vector<std::size_t> every(body.size() - 1);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i + 1;
    EXPECT_EQ(outcome(body, every), want) << "byte by byte";
  }
}

// feed returns the sink's error with its message unchanged.
TEST(Multipart, SinkErrorStopsTheParser) {
  struct Failing : Recorder {
    Result<void> part_data(std::string_view) override { return fail("disk full"); }
  } sink;
  MultipartParser p("b");
  auto fed = p.feed(
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\ndata\r\n--b--", sink);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "disk full");
}

// The parameter name matches case-insensitively among others. A quoted value keeps spaces and
// semicolons. A missing, empty or 201-character boundary is rejected.
TEST(Multipart, BoundaryAndParameters) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----WebKitFormBoundaryAbc").value_or("?"),
            "----WebKitFormBoundaryAbc");
  EXPECT_EQ(multipart_boundary("multipart/form-data; charset=utf-8; BOUNDARY=\"a b;c\"").value_or("?"),
            "a b;c");
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary="));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + std::string(201, 'x')));

  // The semicolon inside quotes does not end filename, and name is found after it.
  const std::string cd = "form-data; filename=\"a;b.txt\"; name=\"file\"";
  EXPECT_EQ(header_param(cd, "name").value_or("?"), "file");
  EXPECT_EQ(header_param(cd, "filename").value_or("?"), "a;b.txt");
  EXPECT_FALSE(header_param("form-data; name=\"x\"", "filename").has_value());
  EXPECT_EQ(header_param("text/plain; charset=ISO-8859-1", "charset").value_or("?"), "ISO-8859-1");
}

// Latin1 labels mean windows-1252, an unknown label falls back to UTF-8, and a BOM overrides the
// label and is removed. Labels are trimmed and matched without case, and iso-2022-kr gives one
// replacement for the whole input.
TEST(Charset, DecodeByLabel) {
  struct Case {
    std::string bytes;
    std::string label;
    std::string text;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "utf-8", "caf\xC3\xA9"},
      {"caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},           // latin1 labels mean windows-1252
      {"\x80", "latin1", "\xE2\x82\xAC"},                 // ... so 0x80 is the euro sign
      {"caf\xE9", "no-such-charset", "caf\xEF\xBF\xBD"},  // unknown label: UTF-8
      {"\xEF\xBB\xBFhi", "windows-1252", "hi"},           // BOM wins over the label and goes
      {std::string("\xFF\xFEh\0i\0", 6), "utf-8", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "latin1", "hi"},
      {std::string("h\0i\0", 4), " UTF-16 ", "hi"},  // trimmed, case ignored
      {"\xC1", "koi8-r", "\xD0\xB0"},
      {"\xD6\xD0", "gb2312", "\xE4\xB8\xAD"},
      {"\xA4\xA2", "euc-jp", "\xE3\x81\x82"},
      {"\xB0\xA1", "euc-kr", "\xEA\xB0\x80"},
      {"\x1B$B$\"\x1B(B", "iso-2022-jp", "\xE3\x81\x82"},
      {"\x82\xA0", "shift_jis", "\xE3\x81\x82"},
      {"\xA4\xA4", "big5", "\xE4\xB8\xAD"},
      {"abc", "iso-2022-kr", "\xEF\xBF\xBD"},  // the replacement encoding
      {"\xC3(", "utf8", "\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_with_label(c.bytes, c.label), c.text);
  }
  // Canonical names come back, and a label outside the table gives nullopt.
  EXPECT_EQ(encoding_for_label("ascii").value_or("?"), "windows-1252");
  EXPECT_EQ(encoding_for_label("x-sjis").value_or("?"), "Shift_JIS");
  EXPECT_FALSE(encoding_for_label("utf-7").has_value());
}

// Each malformed sequence gives one replacement in place. A following ASCII byte is decoded again,
// while a non-ASCII non-trail byte is consumed with the error.
TEST(Charset, MalformedSequencesBecomeOneReplacementEachInPlace) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string label;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"utf-16le", std::string("h\0\x00\xD8i\0", 6), "h" + R + "i"},  // lone lead surrogate
      {"utf-16le", std::string("\x00\xDCh\0", 4), R + "h"},           // lone trail surrogate
      {"utf-16le", std::string("h\0i", 3), "h" + R},                  // odd byte at the end
      {"utf-16le", std::string("\x00\xD8h", 3), R},                   // both at once: one error
      {"utf-16le", std::string("\x00\xD8\x00\xD8\x00\xDC", 6), R + "\xF0\x90\x80\x80"},
      {"utf-16le", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"utf-16be", std::string("\xD8\x00\x00i", 4), R + "i"},
      {"utf-16be", std::string("\0h\0", 3), "h" + R},
      {"shift_jis",
       "a\x82\xA0"
       "b",
       "a\xE3\x81\x82"
       "b"},
      {"shift_jis",
       "\x82"
       "0x",
       R + "0x"},                           // not a trail byte: read again
      {"shift_jis", "\x82\xFDx", R + "x"},  // not a trail byte, not ASCII: gone
      {"shift_jis", "\x85\x40", R + "@"},   // a pair without a character
      {"shift_jis", "\xEF\x40", R + "@"},
      {"shift_jis", "ok\x82", "ok" + R},  // a lead byte at the end
      {"shift_jis", "\x80\xA0\xA1\xDF\x1A", "\xC2\x80" + R + "\xEF\xBD\xA1\xEF\xBE\x9F\x1A"},
      {"shift_jis", "\xF0\x40\xF9\xFC", "\xEE\x80\x80\xEE\x9D\x97"},  // user-defined area
      {"shift_jis", "\x5C\x7E\x81\x60\xFA\x40", "\\~\xEF\xBD\x9E\xE2\x85\xB0"},
      {"iso-8859-3",
       "a\xA5"
       "b",
       "a" + R + "b"},  // unmapped in a single-byte table
      {"windows-1252", "\x81\x8D\x8F\x90\x9D\x9F", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8"},
      {"euc-jp",
       "\xA4"
       "a\xA4\xA2\x8E",
       R + "a\xE3\x81\x82" + R},
      {"big5",
       "\xA4"
       "0\xA4\xA4",
       R + "0\xE4\xB8\xAD"},
      {"euc-kr",
       "\xB0"
       "0\xB0\xA1",
       R + "0\xEA\xB0\x80"},
      {"gbk",
       "\x81"
       "0a\xD6\xD0",
       R + "0a\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + ::testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_with_label(c.bytes, c.label), c.text);
  }
}

TEST(Charset, EveryLabelledEncodingDecodes) {
  // Each ICU converter named in the label table must exist in this ICU build: a missing
  // one would silently decode as UTF-8.
  for (const char* label :
       {"ibm866",       "iso-8859-2",    "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
        "iso-8859-7",   "iso-8859-8",    "iso-8859-8-i", "iso-8859-10",  "iso-8859-13",  "iso-8859-14",
        "iso-8859-15",  "iso-8859-16",   "koi8-u",       "macintosh",    "windows-874",  "windows-1250",
        "windows-1251", "windows-1253",  "windows-1254", "windows-1255", "windows-1256", "windows-1257",
        "windows-1258", "x-mac-cyrillic"}) {
    SCOPED_TRACE(label);
    // 0xE4 alone is not valid UTF-8, so a fallback to UTF-8 would give only a replacement.
    std::string out = decode_with_label("\xE4", label);
    EXPECT_NE(out, "\xEF\xBF\xBD") << label << " decoded as UTF-8?";
    EXPECT_FALSE(out.empty());
  }
}

}  // namespace
}  // namespace bc
