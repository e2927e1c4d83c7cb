#include "store/index_scan.hpp"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/ascii.hpp"
#include "platform/mapped_pages.hpp"
#include "platform/utf8.hpp"
#include "text/unicode.hpp"

namespace bc {
namespace {

constexpr std::size_t FIRST_BUFFER = 1u << 20;

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
constexpr std::uint64_t ONES = 0x0101010101010101ull;

// True when some byte of `w` is zero.
constexpr bool has_zero(std::uint64_t w) { return ((w - ONES) & ~w & HIGH_BITS) != 0; }

// Checks JSON text as the JSON reader does and decodes what the entries are read for.
// Every read past `end` sets `short_` instead: the text was cut by the end of the buffer,
// not malformed, when more of the file follows.
class Scanner {
 public:
  Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

  const char* pos() const { return p_; }
  void set_pos(const char* p) { p_ = p; }
  bool cut_short() const { return short_; }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() {
    if (p_ < end_) return false;
    short_ = true;
    return true;
  }
  bool expect(char c) {
    if (at_end() || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek(char& c) {
    if (at_end()) return false;
    c = *p_;
    return true;
  }

  // A string at the current position (its opening quote); its decoded text goes to `out`
  // when not null.
  bool string(std::string* out) {
    if (!expect('"')) return false;
    for (;;) {
      const char* run = p_;
      // Bytes that need no look: printable ASCII but '"' and '\\'.
      while (p_ + 8 <= end_) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if ((w & HIGH_BITS) || has_zero(w ^ (ONES * '"')) || has_zero(w ^ (ONES * '\\')) ||
            (((w - ONES * 0x20) & ~w & HIGH_BITS) != 0))
          break;
        p_ += 8;
      }
      while (p_ < end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      if (at_end()) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t len = utf8_len(p_);
        if (len == 0) return false;
        if (out) out->append(p_, len);
        p_ += len;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  // Finds where the value at the current position ends by what delimits it alone: quotes
  // and backslashes inside strings, brackets outside them, and for a number or literal the
  // first byte that cannot be part of one. For a valid value that is where value() ends;
  // whether the value is valid is value()'s to say (member_value_ok).
  bool skip_value() {
    std::size_t depth = 0;
    for (;;) {
      if (at_end()) return false;
      const char c = *p_;
      if (c == '"') {
        ++p_;
        if (!skip_string_rest()) return false;
      } else if (c == '{' || c == '[') {
        ++p_;
        ++depth;
        continue;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;  // nothing of a value: value() refuses it
        ++p_;
        --depth;
      } else if (depth == 0) {
        while (p_ < end_ && scalar_byte(*p_)) ++p_;
        // A number may go on in the next piece of the file.
        return !at_end();
      } else {
        ++p_;
        continue;
      }
      if (depth == 0) return true;
    }
  }

  // Any JSON value; `level` is the nesting level an array or object here would have.
  bool value(std::size_t level) {
    char c;
    if (!peek(c)) return false;
    switch (c) {
      case '{': {
        if (level > JsonLimits{}.max_depth) return false;
        ++p_;
        ws();
        if (!peek(c)) return false;
        if (c == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          if (!string(nullptr)) return false;
          ws();
          if (!expect(':')) return false;
          ws();
          if (!value(level + 1)) return false;
          ws();
          if (!peek(c)) return false;
          ++p_;
          if (c == '}') return true;
          if (c != ',') return false;
          ws();
        }
      }
      case '[': {
        if (level > JsonLimits{}.max_depth) return false;
        ++p_;
        ws();
        if (!peek(c)) return false;
        if (c == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          if (!value(level + 1)) return false;
          ws();
          if (!peek(c)) return false;
          ++p_;
          if (c == ']') return true;
          if (c != ',') return false;
          ws();
        }
      }
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(nullptr);
    }
  }

  // A number; when `out` is not null and the number is an integer the reader keeps as
  // one without a sign (0 to 2^64-1, "-0" included), it is stored there.
  bool number(std::optional<std::uint64_t>* out) {
    const char* start = p_;
    bool negative = false, is_float = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (at_end()) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    const char* int_end = p_;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (at_end() || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (at_end() || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // The number may go on in the next piece of the file.
    if (p_ == end_) short_ = true;
    const std::size_t digits = static_cast<std::size_t>(int_end - start) - (negative ? 1 : 0);
    if (!is_float && digits <= 19) {
      if (out) {
        std::uint64_t v = 0;
        for (const char* q = start + (negative ? 1 : 0); q < int_end; ++q) v = v * 10 + (*q - '0');
        if (!negative)
          *out = v;
        else if (v == 0)
          *out = 0;
      }
      return true;
    }
    if (!is_float && !negative && digits == 20) {
      // Up to 2^64-1 the reader keeps it as an unsigned integer, past it as a float.
      const std::string text(start, int_end);
      if (text <= "18446744073709551615") {
        if (out) *out = std::strtoull(text.c_str(), nullptr, 10);
        return true;
      }
    }
    // The reader turns anything else into a double and refuses one that overflows.
    const std::string text(start, p_);
    const double d = std::strtod(text.c_str(), nullptr);
    return std::isfinite(d);
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (at_end() || *p_ != w) return false;
      ++p_;
    }
    return true;
  }

 private:
  static bool scalar_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '+' || c == '.';
  }

  // Past the closing quote of the string whose opening quote is just behind.
  bool skip_string_rest() {
    for (;;) {
      p_ = find_quote_or_backslash(p_, end_);
      if (at_end()) return false;
      if (*p_++ == '"') return true;
      if (at_end()) return false;
      ++p_;  // the escaped byte, whatever it is
    }
  }

  // Length of the well-formed UTF-8 sequence at `p` within the text, or 0; a sequence
  // that runs into the end of the text is cut short, not malformed.
  std::size_t utf8_len(const char* p) {
    const std::string_view rest(p, static_cast<std::size_t>(end_ - p));
    const std::size_t len = utf8_sequence_length(rest, 0);
    if (len == 0 && maximal_subpart_length(rest) == rest.size()) short_ = true;
    return len;
  }

  bool hex4(unsigned& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return false;
      const int d = hex_value(*p_++);
      if (d < 0) return false;
      v = v << 4 | static_cast<unsigned>(d);
    }
    return true;
  }

  // The escape at the current position (its backslash).
  bool escape(std::string* out) {
    ++p_;
    if (at_end()) return false;
    const char e = *p_++;
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned lo;
          if (!expect('\\') || !expect('u') || !hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) append_utf8(*out, static_cast<char32_t>(cp));
        return true;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  const char* p_;
  const char* end_;
  bool short_ = false;
};

// Whether a value's text (one that Scanner accepted, so it needs no look for what is
// valid) is exactly the writer's form of it: dump_pretty's, one level in. A token is read
// only where its first byte stands (white space past an indentation starts none), so the
// check keeps within the text whatever lies where the writer's form has a value.
class FormCheck {
 public:
  explicit FormCheck(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool whole() { return value(1) && p_ == end_; }

 private:
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A line break, then the indentation of a line at `depth`.
  bool line(std::size_t depth) {
    if (!take('\n')) return false;
    const std::size_t n = 2 * depth;
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (p_[i] != ' ') return false;
    p_ += n;
    return true;
  }

  // `depth`: the indentation level of the line an array's or object's closing bracket
  // stands on.
  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        ++p_;
        if (take(close)) return true;
        std::vector<std::string_view> keys;
        do {
          if (!line(depth + 1)) return false;
          if (close == '}') {
            const char* key = p_;
            if (!string()) return false;
            keys.emplace_back(key, static_cast<std::size_t>(p_ - key));
            if (!take(':') || !take(' ')) return false;
          }
          if (!value(depth + 1)) return false;
        } while (take(','));
        if (!line(depth) || !take(close)) return false;
        // Of a key given twice the reader keeps one member; the writer's text has each once.
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
      }
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return (*p_ >= '0' && *p_ <= '9') || *p_ == '-' ? number() : false;
    }
  }

  // The writer escapes '"', '\\' and the control characters (those with a short escape by
  // it, the others as \u00xx in lower case) and nothing else, so a string in its form
  // has one spelling per text: keys in that form compare as bytes.
  bool string() {
    if (!take('"')) return false;
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') continue;
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == '/') return false;
      if (e != 'u') continue;
      if (end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0' || (p_[2] != '0' && p_[2] != '1')) return false;
      const int lo = p_[3] >= 'a' && p_[3] <= 'f' ? 10 + p_[3] - 'a' : p_[3] >= '0' && p_[3] <= '9' ? p_[3] - '0' : -1;
      if (lo < 0) return false;
      const int cp = (p_[2] - '0') * 16 + lo;
      if (cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return false;
      p_ += 4;
    }
    return false;
  }

  bool number() {
    const char* start = p_;
    bool integer = true;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '.' || c == 'e' || c == 'E' || c == '+') {
        integer = false;
      } else if (c != '-' && (c < '0' || c > '9')) {
        break;
      }
      ++p_;
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    const std::size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
    // An integer of up to 18 digits is kept as one and written as it came, but for -0.
    if (integer && digits <= 18) return text != "-0";
    // Past that, or with a fraction or an exponent, the writer's form is the number's own
    // text only where it writes the value read back the same way.
    const auto v = parse_json(text);
    return v && dump_compact(*v) == text;
  }

  const char* p_;
  const char* end_;
};

// How the quick decoder came out of an entry.
enum class Quick { ok, malformed, use_json };

// An array of strings into `out`; `use_json` when an element is anything else. Anything
// but an array is checked and leaves `out` empty.
Quick string_list(Scanner& s, std::size_t level, std::vector<std::string>* out) {
  char c;
  if (!s.peek(c)) return Quick::malformed;
  if (c != '[') return s.value(level) ? Quick::ok : Quick::malformed;
  if (level > JsonLimits{}.max_depth) return Quick::malformed;
  s.set_pos(s.pos() + 1);
  s.ws();
  if (!s.peek(c)) return Quick::malformed;
  if (c == ']') {
    s.set_pos(s.pos() + 1);
    return Quick::ok;
  }
  for (;;) {
    if (!s.peek(c)) return Quick::malformed;
    if (c != '"') return Quick::use_json;
    if (out) {
      out->emplace_back();
      if (!s.string(&out->back())) return Quick::malformed;
    } else if (!s.string(nullptr)) {
      return Quick::malformed;
    }
    s.ws();
    if (!s.peek(c)) return Quick::malformed;
    s.set_pos(s.pos() + 1);
    if (c == ']') return Quick::ok;
    if (c != ',') return Quick::malformed;
    s.ws();
  }
}

// The entry (an index.json member's value) at the current position, read into `f`.
// `use_json` as soon as a member is of a kind only the JSON reader decodes exactly (or
// comes twice); the caller then checks the value whole and parses it.
Quick quick_entry(Scanner& s, EntryFields& f, std::string& key) {
  constexpr std::size_t LEVEL = 2;  // the entry lies inside the top-level object
  char c;
  if (!s.peek(c)) return Quick::malformed;
  if (c != '{') return s.value(LEVEL) ? Quick::ok : Quick::malformed;
  f.object = true;
  s.set_pos(s.pos() + 1);
  s.ws();
  if (!s.peek(c)) return Quick::malformed;
  if (c == '}') {
    s.set_pos(s.pos() + 1);
    return Quick::ok;
  }
  unsigned seen = 0;
  for (;;) {
    key.clear();
    if (!s.string(&key)) return Quick::malformed;
    s.ws();
    if (!s.expect(':')) return Quick::malformed;
    s.ws();
    const std::optional<std::size_t> m = read_member(key);
    Quick q = Quick::ok;
    const MemberRead read = m ? ENTRY_MEMBERS[*m].read : MemberRead::none;
    if (m) {
      if (seen & (1u << *m)) return Quick::use_json;  // a repeated member: the later one counts
      seen |= 1u << *m;
    }
    if (read == MemberRead::none) {
      q = s.value(LEVEL + 1) ? Quick::ok : Quick::malformed;
    } else if (read == MemberRead::text) {
      if (!s.peek(c)) return Quick::malformed;
      if (c == '"') {
        q = s.string(&(f.*ENTRY_MEMBERS[*m].text)) ? Quick::ok : Quick::malformed;
      } else if (c == 'n') {
        q = s.literal("null") ? Quick::ok : Quick::malformed;
      } else {
        return Quick::use_json;
      }
    } else if (read == MemberRead::list) {
      q = string_list(s, LEVEL + 1, &(f.*ENTRY_MEMBERS[*m].list));
    } else if (read == MemberRead::size) {
      if (!s.peek(c)) return Quick::malformed;
      if (c == '-' || (c >= '0' && c <= '9')) {
        q = s.number(&f.size) ? Quick::ok : Quick::malformed;
      } else {
        q = s.value(LEVEL + 1) ? Quick::ok : Quick::malformed;
      }
    } else {  // entities
      if (!s.peek(c)) return Quick::malformed;
      if (c != '{') {
        q = s.value(LEVEL + 1) ? Quick::ok : Quick::malformed;
      } else {
        // The three lists are joined in their fixed order, whatever order the object
        // has them in.
        std::vector<std::string> lists[ENTITY_LISTS.size()];
        unsigned seen_lists = 0;
        s.set_pos(s.pos() + 1);
        s.ws();
        if (!s.peek(c)) return Quick::malformed;
        if (c == '}') {
          s.set_pos(s.pos() + 1);
        } else {
          std::string k;
          for (;;) {
            k.clear();
            if (!s.string(&k)) return Quick::malformed;
            s.ws();
            if (!s.expect(':')) return Quick::malformed;
            s.ws();
            const auto list = std::find(ENTITY_LISTS.begin(), ENTITY_LISTS.end(), k);
            const auto which = static_cast<std::size_t>(list - ENTITY_LISTS.begin());
            if (list == ENTITY_LISTS.end()) {
              if (!s.value(LEVEL + 2)) return Quick::malformed;
            } else {
              if (seen_lists & (1u << which)) return Quick::use_json;
              seen_lists |= 1u << which;
              const Quick r = string_list(s, LEVEL + 2, &lists[which]);
              if (r != Quick::ok) return r;
            }
            s.ws();
            if (!s.peek(c)) return Quick::malformed;
            s.set_pos(s.pos() + 1);
            if (c == '}') break;
            if (c != ',') return Quick::malformed;
            s.ws();
          }
        }
        for (auto& l : lists)
          for (auto& e : l) f.entities.push_back(std::move(e));
      }
    }
    if (q != Quick::ok) return q;
    s.ws();
    if (!s.peek(c)) return Quick::malformed;
    s.set_pos(s.pos() + 1);
    if (c == '}') return Quick::ok;
    if (c != ',') return Quick::malformed;
    s.ws();
  }
}

// The part of a byte-order mark seen so far at the start of the file.
constexpr unsigned char BOM[3] = {0xEF, 0xBB, 0xBF};

// Reads the file in pieces; a member is scanned once it lies in the buffer whole (a
// member cut by the buffer's end is scanned again after the next read).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  const char* begin() const { return buf_.data() + pos_; }
  const char* end() const { return buf_.data() + len_; }
  std::uint64_t offset_of(const char* p) const { return base_ + static_cast<std::uint64_t>(p - buf_.data()); }
  bool eof() const { return eof_; }
  bool failed() const { return failed_; }
  void consume_to(const char* p) { pos_ = static_cast<std::size_t>(p - buf_.data()); }

  // Reads more after what is there; false at the end of the file or on an error.
  bool more() {
    if (eof_) return false;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      base_ += pos_;
      pos_ = 0;
    }
    // A member longer than the buffer doubles it.
    if (cap_ - len_ < FIRST_BUFFER / 2) grow(std::max(FIRST_BUFFER, cap_ * 2));
    for (;;) {
      // By offset: whatever the descriptor's position, the file is read from its start.
      const ssize_t n = ::pread(fd_, buf_.data() + len_, cap_ - len_, static_cast<off_t>(base_ + len_));
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        eof_ = true;
        return false;
      }
      len_ += static_cast<std::size_t>(n);
      if (n == 0) eof_ = true;
      return n > 0;
    }
  }

 private:
  void grow(std::size_t cap) {
    MappedPages bigger = MappedPages::huge(cap + 1);
    if (!bigger.ok()) throw std::bad_alloc();
    if (len_) std::memcpy(bigger.data(), buf_.data(), len_);
    buf_ = std::move(bigger);
    cap_ = buf_.size() - 1;
  }

  int fd_;
  MappedPages buf_;
  std::size_t cap_ = 0, len_ = 0, pos_ = 0;
  std::uint64_t base_ = 0;  // the file offset of buf_[0]
  bool eof_ = false, failed_ = false;
};

ScanResult scan(Reader& r, const std::function<void(const ScannedMember&)>& member, bool check) {
  // A step that needs bytes not yet read is tried again after the next read.
  const auto step = [&](const auto& fn) -> std::optional<bool> {
    for (;;) {
      Scanner s(r.begin(), r.end());
      const bool ok = fn(s);
      if (ok || !s.cut_short() || r.eof()) return ok;
      if (!r.more() && r.failed()) return std::nullopt;
    }
  };
#define BC_STEP(fn)                          \
  do {                                       \
    auto got = step(fn);                     \
    if (!got) return ScanResult::read_error; \
    if (!*got) return ScanResult::malformed; \
  } while (0)

  if (!r.eof()) r.more();
  // Every U+FEFF at the start is passed over; a part of one makes the text malformed.
  BC_STEP([&](Scanner& s) {
    for (;;) {
      std::size_t matched = 0;
      while (matched < 3 && !s.at_end() && static_cast<unsigned char>(*s.pos()) == BOM[matched]) {
        s.set_pos(s.pos() + 1);
        ++matched;
      }
      if (matched == 3) {
        r.consume_to(s.pos());
        continue;
      }
      return matched == 0 && !s.cut_short();
    }
  });
  BC_STEP([&](Scanner& s) {
    s.ws();
    if (!s.expect('{')) return false;
    r.consume_to(s.pos());
    return true;
  });
  bool empty = false;
  BC_STEP([&](Scanner& s) {
    // The white space after the brace may go on in the next piece of the file.
    s.ws();
    r.consume_to(s.pos());
    char c;
    if (!s.peek(c)) return false;
    if (c == '}') {
      empty = true;
      r.consume_to(s.pos() + 1);
    }
    return true;
  });
  std::string standard;
  // Each step starts right after the previous value (or the opening brace), so that the
  // bytes before a key (separator and white space) are seen with it.
  for (bool first = true; !empty; first = false) {
    ScannedMember m;
    bool end = false;
    BC_STEP([&](Scanner& s) {
      const char* lead = s.pos();
      if (!first) {
        s.ws();
        char c;
        if (!s.peek(c)) return false;
        s.set_pos(s.pos() + 1);
        if (c == '}') {
          end = true;
          r.consume_to(s.pos());
          return true;
        }
        if (c != ',') return false;
        s.ws();
      }
      m.key.clear();
      if (!s.string(&m.key)) return false;
      s.ws();
      if (!s.expect(':')) return false;
      s.ws();
      const char* value = s.pos();
      if (!s.skip_value()) return false;
      m.text = std::string_view(value, static_cast<std::size_t>(s.pos() - value));
      if (check && !member_value_ok(m.text)) return false;
      m.lead = r.offset_of(lead);
      m.value_off = r.offset_of(value);
      m.value_len = static_cast<std::uint64_t>(s.pos() - value);
      standard = ",\n  " + dump_compact(Json(m.key)) + ": ";
      m.standard_lead = !first && std::string_view(lead, static_cast<std::size_t>(value - lead)) == standard;
      r.consume_to(s.pos());
      return true;
    });
    if (end) break;
    member(m);
  }
  // Only white space may follow.
  for (;;) {
    Scanner s(r.begin(), r.end());
    s.ws();
    if (!s.at_end()) return ScanResult::malformed;
    r.consume_to(s.pos());
    if (!r.more()) return r.failed() ? ScanResult::read_error : ScanResult::ok;
  }
#undef BC_STEP
}

}  // namespace

bool decode_entry(std::string_view text, EntryFields& out) {
  out.clear();
  const char* end = text.data() + text.size();
  Scanner s(text.data(), end);
  std::string key;
  // The quick decoding checks each byte it passes as value() does.
  const Quick q = quick_entry(s, out, key);
  if (q == Quick::ok) return s.pos() == end;
  if (q == Quick::malformed || !member_value_ok(text)) return false;
  JsonLimits limits;
  limits.max_bytes = std::numeric_limits<std::size_t>::max();
  auto parsed = parse_json(text, limits);
  out.clear();
  if (parsed) fields_from_json(*parsed, out);
  return true;
}

bool in_written_form(std::string_view text) { return FormCheck(text).whole(); }

ScanResult scan_index(int fd, const std::function<void(const ScannedMember&)>& member) {
  Reader r(fd);
  return scan(r, member, true);
}

ScanResult scan_index_members(int fd, const std::function<void(const ScannedMember&)>& member) {
  Reader r(fd);
  return scan(r, member, false);
}

const char* find_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash))));
    if (m) return p + __builtin_ctz(m);
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

bool member_value_ok(std::string_view text) {
  Scanner s(text.data(), text.data() + text.size());
  return s.value(2) && s.pos() == text.data() + text.size();
}

}  // namespace bc
