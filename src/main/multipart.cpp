/*
 * Splits a multipart/form-data body into parts and reports each one to a MultipartSink as
 * begin_part, then part_data pieces, then end_part. The body may be fed in pieces of any size.
 * Inside part data, feed searches the fed piece where it lies and carries over only a tail that
 * could start a delimiter. Delimiter lines, header blocks and short pieces are gathered in
 * pending_, where advance steps a state machine: Preamble, AfterDelimiter, Headers, Body, back to
 * AfterDelimiter, and finally Done. header_param reads parameters both for the request
 * Content-Type (through multipart_boundary) and for each part's Content-Disposition. Callers feed
 * every piece, then call finish once the body ends.
 */
#include "main/multipart.hpp"

#include <algorithm>

#include "platform/ascii.hpp"
#include "text/unicode.hpp"

namespace bc {

namespace {

// Both size checks in Headers share this message, so a block that is too large fails with the same
// error however it was split.
constexpr const char* HEADERS_TOO_LARGE = "the headers of a multipart part are too large";

}  // namespace

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // The search starts after the first ';', so the leading value such as form-data is never taken
  // as a parameter name.
  std::size_t i = value.find(';');
  if (i == std::string_view::npos) return std::nullopt;
  ++i;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    std::size_t key_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    // A parameter without '=' keeps an empty val, so asking for it returns "" rather than nullopt.
    std::string_view key = trim_ows(value.substr(key_start, i - key_start));
    std::string val;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      // A quoted value ends at the next '"' with no escape handling; without a closing quote it
      // runs to the end of value. Bytes between the closing quote and the next ';' are dropped, so
      // name="a"x gives "a".
      if (i < value.size() && value[i] == '"') {
        std::size_t close = value.find('"', i + 1);
        if (close == std::string_view::npos) close = value.size();
        val = std::string(value.substr(i + 1, close - i - 1));
        i = close + 1;
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        std::size_t end = value.find(';', i);
        if (end == std::string_view::npos) end = value.size();
        // An unquoted value runs to the next ';' and is only trimmed, so inner spaces stay.
        val = std::string(trim_ows(value.substr(i, end - i)));
        i = end;
      }
    }
    // The match is exact apart from case, so looking up "name" skips filename=...; on duplicates
    // the first one wins.
    if (!key.empty() && iequals(key, name)) return val;
  }
  return std::nullopt;
}

Result<std::string> multipart_boundary(std::string_view content_type) {
  auto b = header_param(content_type, "boundary");
  if (!b || b->empty()) return fail("the multipart body has no boundary");
  if (b->size() > 200) return fail("the multipart boundary is too long");
  return *b;
}

MultipartParser::MultipartParser(std::string boundary)
    : delimiter_("\r\n--" + boundary),
      // The first delimiter may open the body without a line break before it.
      pending_("\r\n"),
      searcher_(delimiter_.data(), delimiter_.data() + delimiter_.size()) {}

Result<void> MultipartParser::parse_headers(std::string_view block, MultipartSink& sink) {
  // Fields stay empty or nullopt when their header is absent; a repeated header overwrites what an
  // earlier one set.
  IncomingPart part;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    // After the last line, which has no CRLF, pos goes past the end of block, so the loop stops.
    pos = end + 2;
    std::size_t colon = line.find(':');
    // Lines without a colon are ignored, and so are headers other than these two.
    if (colon == std::string_view::npos) continue;
    std::string_view hname = trim_ows(line.substr(0, colon));
    std::string_view hvalue = trim_ows(line.substr(colon + 1));
    if (iequals(hname, "content-disposition")) {
      if (auto n = header_param(hvalue, "name")) part.name = lossy_utf8(*n);
      if (auto f = header_param(hvalue, "filename")) part.file_name = lossy_utf8(*f);
    } else if (iequals(hname, "content-type")) {
      part.content_type = lossy_utf8(hvalue);
    }
  }
  return sink.begin_part(part);
}

std::size_t MultipartParser::find_delimiter(std::string_view in) const {
  // std::search with the prebuilt Boyer-Moore-Horspool searcher returns the end pointer when there
  // is no match; that case, and any empty view, becomes npos.
  const char* at = std::search(in.data(), in.data() + in.size(), searcher_);
  return at == in.data() + in.size() ? std::string_view::npos : static_cast<std::size_t>(at - in.data());
}

std::size_t MultipartParser::hold_back_from(std::string_view in) const {
  // Only what could still begin a delimiter: from the first CR among the final
  // delimiter-length - 1 bytes.
  std::size_t window = std::min(in.size(), delimiter_.size() - 1);
  // Any complete delimiter has already been found by find_delimiter, so only a partial one at the
  // very end can remain, and it must start with '\r'. E.g. with delimiter "\r\n--AB" (6 bytes) and
  // in "xyz\r\n-", the window is "yz\r\n-" with CR at 2, giving 6-5+2=3: "xyz" is passed on and
  // "\r\n-" is kept. With no CR in the window, all of in is passed on.
  std::size_t cr = in.substr(in.size() - window).find('\r');
  return cr == std::string_view::npos ? in.size() : in.size() - window + cr;
}

// Switches between the direct path for part data and gathering into pending_ for everything else.
// It returns once the fed piece is used up, or at the first error from the sink.
Result<void> MultipartParser::feed(std::string_view data, MultipartSink& sink) {
  while (state_ != State::Done) {
    if (state_ == State::Body && pending_.size() < delimiter_.size()) {
      // Part data is searched where it lies and handed on as a view of `data`; only a
      // tail that may begin a delimiter is carried over to the next call.
      if (!pending_.empty()) {
        if (data.size() < delimiter_.size()) break;  // too little to decide: the general path
        // Adding delimiter-1 bytes of data is enough for any delimiter that starts inside pending_
        // to end within the bridge.
        std::string bridge = pending_;
        bridge.append(data.substr(0, delimiter_.size() - 1));
        std::size_t at = find_delimiter(bridge);
        // A match at or after pending_.size() lies wholly in data and is found by the search
        // below. E.g. with pending "\r\n-", delimiter "\r\n--AB" and data "-AB\r\n...", the bridge
        // "\r\n--AB\r\n" matches at 0, so 0+6-3=3 bytes of data are dropped and "\r\n..." is left
        // for AfterDelimiter.
        if (at != std::string_view::npos && at < pending_.size()) {
          if (at > 0)
            if (auto ok = sink.part_data(std::string_view(pending_).substr(0, at)); !ok) return ok;
          if (auto ok = sink.end_part(); !ok) return ok;
          data.remove_prefix(at + delimiter_.size() - pending_.size());
          pending_.clear();
          state_ = State::AfterDelimiter;
          continue;
        }
        // No delimiter starts in the carried bytes: they are data.
        if (auto ok = sink.part_data(pending_); !ok) return ok;
        pending_.clear();
      }
      // After a header block, pending_ may have grown by a gather step; in part data only a short
      // carry-over is kept, so the large buffer is asked to shrink.
      if (pending_.capacity() > 4096) pending_.shrink_to_fit();
      std::size_t at = find_delimiter(data);
      if (at != std::string_view::npos) {
        if (at > 0)
          if (auto ok = sink.part_data(data.substr(0, at)); !ok) return ok;
        if (auto ok = sink.end_part(); !ok) return ok;
        data.remove_prefix(at + delimiter_.size());
        state_ = State::AfterDelimiter;
        continue;
      }
      std::size_t keep_from = hold_back_from(data);
      if (keep_from > 0)
        if (auto ok = sink.part_data(data.substr(0, keep_from)); !ok) return ok;
      // The kept tail is shorter than the delimiter, which keeps the next call on this path.
      pending_.assign(data.substr(keep_from));
      return {};
    }
    if (data.empty()) return {};
    // Delimiter lines and part headers are gathered in pending_, a bounded step at a time.
    std::size_t step = std::min(data.size(), GATHER_STEP);
    pending_.append(data.substr(0, step));
    data.remove_prefix(step);
    if (auto ok = advance(sink); !ok) return ok;
  }
  // Here either the closing delimiter was seen or `data` is too short to decide on.
  if (state_ == State::Done) return {};
  // Reached through the break for a short piece: the piece joins pending_, and advance's Body case
  // searches the carried bytes together with it.
  pending_.append(data);
  return advance(sink);
}

Result<void> MultipartParser::advance(MultipartSink& sink) {
  // consumed counts the bytes of pending_ used so far; they are erased in one go at the end rather
  // than after each step.
  std::size_t consumed = 0;
  auto rest = [&] { return std::string_view(pending_).substr(consumed); };
  // States keep running while one of them makes progress; a state that needs more bytes leaves
  // progress false, which ends the loop.
  for (bool progress = true; progress && state_ != State::Done;) {
    progress = false;
    switch (state_) {
      case State::Preamble: {
        std::size_t at = find_delimiter(rest());
        if (at != std::string_view::npos) {
          consumed += at + delimiter_.size();
          state_ = State::AfterDelimiter;
          progress = true;
        } else {
          // With no delimiter yet, all but the last delimiter-1 bytes are dropped, since a
          // delimiter split across pieces can only begin there. Preamble is the first state, so
          // consumed is still 0 here.
          consumed = pending_.size() - std::min(pending_.size(), delimiter_.size() - 1);
        }
        break;
      }
      case State::AfterDelimiter: {
        std::string_view r = rest();
        // "--" right after a delimiter marks the closing delimiter; everything after it is
        // dropped.
        if (r.size() >= 2 && r.substr(0, 2) == "--") {
          state_ = State::Done;
          consumed = pending_.size();
          break;
        }
        std::size_t i = 0;
        while (i < r.size() && (r[i] == ' ' || r[i] == '\t')) ++i;
        if (i > 1024) return fail("malformed multipart boundary line");
        // With fewer than two bytes after the padding, a lone '\r' or '-' may still become CRLF or
        // "--", so the parser waits; any other single byte fails at once.
        if (r.size() - i < 2) {
          if (r.size() - i == 1 && r[i] != '\r' && r[i] != '-')
            return fail("malformed multipart boundary line");
          break;  // need more bytes
        }
        if (r.substr(i, 2) != "\r\n") return fail("malformed multipart boundary line");
        consumed += i + 2;
        state_ = State::Headers;
        progress = true;
        break;
      }
      case State::Headers: {
        std::string_view r = rest();
        std::size_t block_end;
        std::size_t skip;
        // A part with no headers starts straight with CRLF and gets an empty IncomingPart.
        if (r.size() >= 2 && r.substr(0, 2) == "\r\n") {
          block_end = 0;
          skip = 2;
        } else {
          block_end = r.find("\r\n\r\n");
          if (block_end == std::string_view::npos) {
            // The end may still begin in the last three bytes; only past those is the
            // block known to be too large, so the answer does not depend on the pieces.
            if (r.size() > MAX_HEADER_BYTES + 3) return fail(HEADERS_TOO_LARGE);
            break;
          }
          skip = block_end + 4;
        }
        // E.g. with MAX_HEADER_BYTES 16384, 16387 unterminated bytes may still be a 16384-byte
        // block plus "\r\n\r", so the parser waits. At 16388 any terminator would start past
        // 16384. A found block of 16385 bytes fails here too, so the outcome is the same whole or
        // in pieces.
        if (block_end > MAX_HEADER_BYTES) return fail(HEADERS_TOO_LARGE);
        // begin_part is called before Body starts, so part_data for a part always follows it.
        if (auto ok = parse_headers(r.substr(0, block_end), sink); !ok) return ok;
        consumed += skip;
        state_ = State::Body;
        progress = true;
        break;
      }
      case State::Body: {
        std::string_view r = rest();
        // Same search and hold-back as feed's direct path, for part data that arrived through
        // pending_.
        std::size_t at = find_delimiter(r);
        if (at != std::string_view::npos) {
          if (at > 0)
            if (auto ok = sink.part_data(r.substr(0, at)); !ok) return ok;
          if (auto ok = sink.end_part(); !ok) return ok;
          consumed += at + delimiter_.size();
          state_ = State::AfterDelimiter;
          progress = true;
        } else {
          std::size_t keep_from = hold_back_from(r);
          if (keep_from > 0)
            if (auto ok = sink.part_data(r.substr(0, keep_from)); !ok) return ok;
          consumed += keep_from;
        }
        break;
      }
      case State::Done:
        break;
    }
  }
  // Only the tail that could not yet be decided stays in pending_.
  pending_.erase(0, consumed);
  // Once done, leftover bytes after the closing delimiter are discarded.
  if (state_ == State::Done) pending_.clear();
  return {};
}

Result<void> MultipartParser::finish(MultipartSink&) {
  // A body that stops anywhere before the closing delimiter is an error, even after complete
  // parts; the sink gets no call.
  if (state_ != State::Done) return fail("the multipart body ended before its closing boundary");
  return {};
}

}  // namespace bc
