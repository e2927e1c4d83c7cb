/*
 * Parses web addresses into a Record in one state-machine pass (basic_parse), then serialises that
 * Record into a Url and its href (to_url). Hosts go through parse_host. It sends bracketed text to
 * parse_ipv6. A special scheme's host is percent-decoded, converted with one shared ICU IDNA
 * object, checked for forbidden characters and, when it ends in a number, read as IPv4. Other
 * hosts are only C0-encoded. Relative references are resolved by running basic_parse again with a
 * base Record, from which the Relative and File states copy authority, path and query. parse_url
 * and resolve_url turn any std::exception into nullopt.
 */
#include "text/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace bc {
namespace {

// The address parser browsers use: one pass over the input as a state machine, each
// component percent-encoded with its own set, "%" never re-encoded, so that the address
// asked for is the one the page links to.

constexpr std::string_view HEX = "0123456789ABCDEF";
// Returned by the at() lambdas for any index past the input, so states test for the end as if it
// were a character. Characters are read as unsigned char (0 to 255), so -1 never matches one.
constexpr int END = -1;  // the "character" after the last one

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only these six schemes read a backslash as a slash, require a host, use IDNA hosts and the
// special query set. The comparison is exact, so the scheme must already be lower-cased, which the
// Scheme state does.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Schemes without a default here, such as file or any non-special scheme, return nullopt, and
// nullopt never equals a parsed port, so such ports are always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets, each one the one before it plus a few characters. Bytes of
// non-ASCII text are above 0x7E and so always encoded.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, UserInfo };

// Each set is tested by calling the smaller set it extends, so adding a character to Query also
// adds it to SpecialQuery, Path and UserInfo. Controls, DEL and every byte above 0x7E are in every
// set, C0 included. '%' is in none, which keeps existing escapes as written.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::UserInfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  // Reached only for a value outside the enum, which then encodes the byte.
  return true;
}

// Appends ch unchanged when it is outside the set, otherwise as '%' and two upper-case hex digits:
// a space (0x20) becomes "%20".
void encode_into(std::string& out, char ch, Set set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  out += '%';
  out += HEX[c >> 4];
  out += HEX[c & 15];
}

void encode_into(std::string& out, std::string_view s, Set set) {
  for (char c : s) encode_into(out, c, set);
}

// Turns a '%' followed by two hex digits into that byte and copies everything else, including a
// '%' not followed by two digits. The result may hold any byte, so parse_host checks it for UTF-8
// afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ----

const UIDNA* idna() {
  // Non-transitional processing with the bidi and joiner checks; no STD3 rules and no
  // DNS length checks, which browsers do not apply.
  static const UIDNA* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    // The lambda runs once. A failed open leaves the static null for the rest of the run, and
    // domain_to_ascii then rejects every non-ASCII name.
    return U_FAILURE(err) ? nullptr : p;
  }();
  return instance;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // An ASCII name is only folded: an "xn--" label in it is taken as written.
  if (is_ascii(domain)) return domain.empty() ? std::nullopt : std::optional<std::string>(ascii_lowered(domain));
  const UIDNA* p = idna();
  // The size cap keeps the length within the int32_t that the ICU call takes.
  if (p == nullptr || domain.size() > 65536) return std::nullopt;
  std::string buf(256, '\0');  // most hosts fit; longer ones are measured and redone
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(p, domain.data(), static_cast<int32_t>(domain.size()), buf.data(),
                                     static_cast<int32_t>(buf.size()), &info, &err);
  // On overflow ICU still reports the full length in n. The buffer is resized to exactly n and the
  // call is repeated with fresh info and error state, so a result longer than 256 bytes is
  // converted twice.
  if (err == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    buf.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    err = U_ZERO_ERROR;
    n = uidna_nameToASCII_UTF8(p, domain.data(), static_cast<int32_t>(domain.size()), buf.data(),
                               static_cast<int32_t>(buf.size()), &info, &err);
  }
  // An n beyond the buffer would be output that did not fit. An n of zero is an empty result,
  // which no host may be.
  if (U_FAILURE(err) || n <= 0 || n > static_cast<int32_t>(buf.size())) return std::nullopt;
  // ICU always checks hyphens and lengths; browsers check neither.
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Any other error bit, such as a bidi or joiner failure or a disallowed character, rejects the
  // name.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Characters no host may hold, special or not. '%' is absent, so non-special hosts keep their
// escapes.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Checked on special hosts after decoding and IDNA. It adds all controls, DEL and '%', so a '%'
// left over from decoding (as in "%zz") is refused.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, 0x hex or 0 octal. Values past 32 bits saturate.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  // An empty part is not a number, so "1..2" fails.
  if (p.empty()) return std::nullopt;
  int base = 10;
  // "0x" switches to hex, and a '0' followed by anything else switches to octal. A lone "0" stays
  // decimal. "0x" with no digits after it gives 0, and "08" fails because 8 is not an octal digit.
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : p) {
    int d;
    if (base == 16 && is_hex(c))
      d = hex_value(c);
    else if (is_digit(c) && c - '0' < base)
      d = c - '0';
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Clamping at 2^32 keeps the multiply from overflowing on long digit runs while still marking
    // the value too large for any part.
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;
  }
  return v;
}

// Splits at every '.', keeping empty parts: "a..b." gives "a", "", "b", "". An empty input gives
// one empty part, so the result is never empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A name whose last label is a number is an IPv4 address or nothing.
bool ends_in_number(std::string_view host) {
  // One trailing dot is dropped, and a name that is only "" is not a number. The last label counts
  // if it is all decimal digits or parses as an IPv4 part in any base: "a.0x1f" ends in a number,
  // "a.1f" does not.
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, so "1.2.3.4." reads as four parts.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
  std::uint64_t addr = nums.back();
  // Part i lands in byte 3-i counted from the low end: the first in bits 24-31, the second in
  // 16-23, the third in 8-15.
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// The text between the brackets, serialised with the first longest run of zero pieces
// (two or more) written as "::".
std::optional<std::string> parse_ipv6(std::string_view in) {
  // Eight 16-bit pieces, zero-filled, so the pieces a "::" leaves out need no writing.
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0, i = 0;
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : END; };
  // A leading ':' must be "::". compress records where the missing zero pieces go.
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (at(i) != END) {
    // A ninth piece is refused.
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      // Only one "::" is allowed.
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // A piece holds at most four hex digits. A fifth digit then fails the separator check below.
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(i))));
      ++i;
      ++length;
    }
    // A '.' after the digits means an embedded IPv4 address. The digits are reread as its first
    // decimal number, which needs at most six pieces before it so that its two pieces fit.
    if (at(i) == '.') {
      if (length == 0) return std::nullopt;
      i -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(i) != END) {
        int v4 = -1;
        if (seen > 0) {
          if (at(i) == '.' && seen < 4)
            ++i;
          else
            return std::nullopt;
        }
        if (!is_digit(at(i))) return std::nullopt;
        while (is_digit(at(i))) {
          int n = at(i) - '0';
          // A leading zero may not be followed by more digits, so "01" fails.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++i;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      // Exactly four numbers are needed, and the IPv4 text must end the address.
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A trailing single ':' fails.
      if (at(i) == END) return std::nullopt;
    } else if (at(i) != END) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  // The pieces after "::" are moved to the end. For "1::2" the parse leaves a[0]=1, a[2]=2, piece
  // 3 and compress 2. The one piece from compress on swaps with a[7], giving 1,0,0,0,0,0,0,2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // best starts past the end and best_len at 1. So a run is compressed only when it is two or more
  // zeros long, and a later run of equal length does not replace an earlier one.
  std::size_t best = 8, best_len = 1;
  for (std::size_t s = 0; s < 8;) {
    std::size_t e = s;
    while (e < 8 && a[e] == 0) ++e;
    if (e - s > best_len) {
      best = s;
      best_len = e - s;
    }
    s = e == s ? s + 1 : e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    // Zero pieces of the compressed run are skipped; the first non-zero piece ends the skipping.
    if (ignore0 && a[k] == 0) continue;
    ignore0 = false;
    if (k == best) {
      // The colon after the previous piece is already written, so one more ':' makes "::". At the
      // start both colons are needed.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr std::string_view lower_hex = "0123456789abcdef";
    std::string h;
    unsigned v = a[k];
    // Writes hex in lower case without leading zeros: 0x0db8 becomes "db8".
    do {
      h.insert(h.begin(), lower_hex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += h;
    if (k != 7) out += ':';
  }
  return out + "]";
}

// The host as serialised: an IPv6 address in brackets, an IPv4 address dotted, a name of
// a special address in its folded ASCII form, any other host percent-encoded as given.
std::optional<std::string> parse_host(std::string_view in, bool special) {
  // Bracketed text is tried as IPv6 for any scheme; it fails when ']' does not close it.
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // Non-special hosts are neither decoded nor lower-cased; only controls and bytes above 0x7E are
  // escaped.
  if (!special) {
    for (char c : in)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    std::string out;
    encode_into(out, in, Set::C0);
    return out;
  }
  // Special hosts are decoded first, so "%41" and "A" name the same host. The decoded bytes must
  // be valid UTF-8 before IDNA.
  const std::string domain = percent_decode(in);
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  // A name ending in a number must parse fully as IPv4: "a.1" fails rather than staying a name.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ----

bool is_single_dot(std::string_view s) { return s == "." || ascii_lowered(s) == "%2e"; }
// Dots escaped as "%2e" in either case count, because Path encoding leaves '%' escapes as typed.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  const std::string l = ascii_lowered(s);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
// A letter then ':' or '|'. "C|" opening a file path is rewritten to "C:".
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
// True when the remaining input opens with a drive letter that either ends the text or is followed
// by '/', '\', '?' or '#'. "C:/x" counts; "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The parse result before serialisation. Host, query and fragment are optional because absent and
// empty serialise differently ("a:?" versus "a:").
struct Record {
  std::string scheme, username, password;
  // Set to "" for file addresses; nullopt means no "//" is written.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  bool opaque = false;  // the path is one text ("mailto:x"), not segments
  std::string opaque_path;
  std::optional<std::string> query, fragment;

  bool special() const { return is_special(scheme); }
  // Drops the last path segment, except a file path's lone normalised drive letter, so ".." cannot
  // climb above "C:". An empty path stays empty.
  void shorten() {
    if (scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// One value per parser state; basic_parse switches on it once per input position.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment
};

// Leading and trailing C0 controls and spaces go, and every tab and line break.
std::string clean_input(std::string_view text) {
  // Every byte up to 0x20 counts at the ends, so NUL and other controls go there too. Inside the
  // text only tabs, CR and LF are removed.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  return out;
}

// Walks the cleaned input one position at a time, giving the current state the character there, or
// END past the last one. A state that hands over without using its character decrements p, so the
// next step shows the same character to the new state. base, when given, supplies what a relative
// reference leaves out. The first failure returns nullopt.
std::optional<Record> basic_parse(std::string_view text, const Record* base) {
  const std::string in = clean_input(text);
  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  // at_sign_seen marks a userinfo already split off. inside_brackets keeps IPv6 colons from
  // starting a port. password_token_seen marks the ':' between username and password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = in.size();
  auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(in[k]) : END; };
  // True when the character after position p is c.
  auto remaining_starts = [&](std::size_t p, char c) { return p + 1 < n && in[p + 1] == c; };

  // `p` may step back to one before the start ("reprocess from the beginning"), hence the
  // wrap-around arithmetic: p + 1 is then 0.
  for (std::size_t p = 0;; ++p) {
    const int c = at(p);
    // Computed before the switch from the scheme set so far, so within the Scheme state it still
    // sees an empty scheme.
    const bool slashy = c == '/' || (url.special() && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Any other text after the scheme is one opaque path, as in "mailto:x".
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // The text was not a scheme after all. p wraps to the maximum so the increment restarts
          // at 0.
          p = static_cast<std::size_t>(-1);
        }
        break;
      case State::NoScheme:
        // A reference without a scheme needs a base. Against an opaque base only a fragment such
        // as "#x" works, and it keeps the base's path and query.
        if (base == nullptr || (base->opaque && c != '#')) return std::nullopt;
        if (base->opaque) {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else {
          state = base->scheme == "file" ? State::File : State::Relative;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        // From here the scheme is the base's, so special() and slashy follow the base.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Without a leading slash, everything up to the path comes from the base.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != END) {
            // A path reference drops the base's query and last segment: base "/a/b" with "c" gives
            // "/a/c". At END the base is kept whole, query included.
            url.query.reset();
            url.shorten();
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        // Special schemes need no slashes: "http:h" reads "h" as the host. Two slashes are stepped
        // over here; any others are left to the next state.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts(p, '/'))
          ++p;
        else
          --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        // Any run of '/' or '\' is skipped before the authority.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // A later '@' means the earlier one belonged to the userinfo: "a@b@h" gives username
          // "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' splits username from password; later ones are encoded into the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, b, Set::UserInfo);
          }
          buffer.clear();
        } else if (c == END || slashy || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Rewinds to the first character after the last '@', or to the start of the authority
          // when there was none, so the Host state reads that text again.
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, url.special());
          if (!h) return std::nullopt;
          url.host = std::move(*h);
          buffer.clear();
          state = State::Port;
        } else if (c == END || slashy || c == '?' || c == '#') {
          --p;
          // Special schemes need a host; others may keep an empty one.
          if (url.special() && buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, url.special());
          if (!h) return std::nullopt;
          url.host = std::move(*h);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == END || slashy || c == '?' || c == '#') {
          // An empty port ("h:/") leaves port unset. The check inside the loop stops a long digit
          // run before the 32-bit value could wrap.
          if (!buffer.empty()) {
            std::uint32_t v = 0;
            for (char d : buffer) {
              v = v * 10 + static_cast<std::uint32_t>(d - '0');
              if (v > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == v)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(v);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other character in a port fails the parse.
          return std::nullopt;
        }
        break;
      case State::File:
        url.scheme = "file";
        // A file address always has a host, empty until one is read.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != END) {
            url.query.reset();
            // A reference opening with a drive letter replaces the base path; any other reference
            // drops the base's last segment first.
            if (!starts_with_drive_letter(std::string_view(in).substr(p)))
              url.shorten();
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(std::string_view(in).substr(p)) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            state = State::Path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto h = parse_host(buffer, true);
            if (!h) return std::nullopt;
            // "localhost" is written as the empty host.
            url.host = *h == "localhost" ? std::string() : std::move(*h);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        // Special paths swallow one leading slash or backslash, which the Path state would
        // otherwise take as an empty segment.
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != END) {
          state = State::Path;
          // Non-special paths swallow a leading '/' only.
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == END || slashy || c == '?' || c == '#') {
          // ".." removes the last segment. At the end, '?' or '#' it also adds an empty segment so
          // the path keeps a trailing slash: "/a/b/.." gives "/a/". "." adds only that empty
          // segment.
          if (is_double_dot(buffer)) {
            url.shorten();
            if (!slashy) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slashy) url.path.emplace_back();
          } else {
            // "C|" as the first segment of a file path is normalised to "C:".
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Characters are encoded as they arrive, so "." and ".." are compared in encoded form.
          encode_into(buffer, static_cast<char>(c), Set::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space before "?" or "#" would be lost when the address is read again.
          url.opaque_path += (at(p + 1) == '?' || at(p + 1) == '#') ? "%20" : " ";
        } else if (c != END) {
          encode_into(url.opaque_path, static_cast<char>(c), Set::C0);
        }
        break;
      case State::Query:
        if (c == '#' || c == END) {
          // The query is collected raw and encoded as a whole at '#' or the end. Special schemes
          // also escape the apostrophe.
          encode_into(*url.query, buffer, url.special() ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != END) encode_into(*url.fragment, static_cast<char>(c), Set::Fragment);
        break;
    }
    // The loop ends only after END has been handled at position n; a state that steps back at END
    // sees it again first.
    if (c == END && p == n) break;
  }
  return url;
}

// Opaque paths are written as stored. Segment paths get a '/' before each segment, so ["a", ""] is
// "/a/" and no segments give "".
std::string path_text(const Record& r) {
  if (r.opaque) return r.opaque_path;
  std::string out;
  for (const auto& s : r.path) {
    out += '/';
    out += s;
  }
  return out;
}

// Fills each Url field, with absent optional parts as empty text. href is built from the Record,
// so absent and empty parts still differ there.
Url to_url(const Record& r) {
  Url u;
  u.scheme = r.scheme;
  u.username = r.username;
  u.password = r.password;
  u.host = r.host.value_or("");
  u.port = r.port;
  u.path = path_text(r);
  u.query = r.query.value_or("");
  u.fragment = r.fragment.value_or("");
  std::string& h = u.href;
  h = r.scheme + ":";
  if (r.host) {
    h += "//";
    // Userinfo is written only when one part is non-empty, and the ':' only with a password.
    if (!r.username.empty() || !r.password.empty()) {
      h += r.username;
      if (!r.password.empty()) h += ":" + r.password;
      h += '@';
    }
    h += *r.host;
    // port holds only a non-default value, so any port present is written.
    if (r.port) h += ":" + std::to_string(*r.port);
  } else if (!r.opaque && r.path.size() > 1 && r.path[0].empty()) {
    h += "/.";  // "scheme://" would read the second segment as a host
  }
  h += u.path;
  if (r.query) h += "?" + *r.query;
  if (r.fragment) h += "#" + *r.fragment;
  return u;
}

}  // namespace

// Parses without a base, so relative text fails. Exceptions thrown during parsing, such as from
// allocation, become nullopt.
std::optional<Url> parse_url(std::string_view text) {
  try {
    auto r = basic_parse(text, nullptr);
    if (!r) return std::nullopt;
    return to_url(*r);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
  try {
    // The serialised form reads back as the same address.
    auto b = basic_parse(base.href, nullptr);
    if (!b) return std::nullopt;
    // The reparsed base Record is what the Relative and File states copy from.
    auto r = basic_parse(reference, &*b);
    if (!r) return std::nullopt;
    return to_url(*r);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Parses base, then resolve_url parses its href again before resolving reference.
std::optional<std::string> resolve_href(std::string_view base, std::string_view reference) {
  auto b = parse_url(base);
  if (!b) return std::nullopt;
  auto r = resolve_url(*b, reference);
  if (!r) return std::nullopt;
  return r->href;
}

}  // namespace bc
