#include "store/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url.hpp>

#include "platform/utf8.hpp"

namespace bc {
namespace {

namespace urls = boost::urls;

constexpr std::string_view HEX = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Schemes whose addresses always have a host and whose "\" means "/", as browsers treat them.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class Part { UserInfo, Path, Query, Fragment };

// Percent-encodes every byte that RFC 3986 does not allow in `part`, keeping existing
// well-formed %XX escapes; a stray "%" becomes "%25". This is what lets a pasted
// address with spaces, quotes or non-ASCII text parse at all.
void encode_into(std::string& out, std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool keep = is_unreserved(c) || is_sub_delim(c) || c == ':';
    if (part != Part::UserInfo) keep = keep || c == '@' || c == '/';
    if (part == Part::Query || part == Part::Fragment) keep = keep || c == '?';
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]))
      keep = true;
    if (keep) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
  }
}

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

// Removes ASCII tab and line breaks anywhere and C0 controls and spaces at both ends,
// as a browser does with what is typed or found in an attribute.
std::string clean_input(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  return out;
}

// "\" reads as "/" in the authority and path of a special address; the query and the
// fragment keep it.
void slashes_before_query(std::string& s) {
  for (char& c : s) {
    if (c == '?' || c == '#') break;
    if (c == '\\') c = '/';
  }
}

// The scheme at the start of `s` (lower-cased) when there is one.
std::optional<std::string> leading_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') {
      std::string scheme;
      for (std::size_t j = 0; j < i; ++j) scheme += lower_ascii(s[j]);
      return scheme;
    }
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return std::nullopt;
}

const UIDNA* idna() {
  static const UIDNA* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  return instance;
}

// The IPv4 forms browsers accept (decimal, 0x hex, 0 octal; one to four parts) as
// dotted decimal. nullopt: not an IPv4 address at all; "" : looks like one but is invalid.
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // Only a host whose last label is a number is taken as an address.
  auto numeric = [](std::string_view p) -> std::optional<std::uint64_t> {
    if (p.empty()) return std::nullopt;
    int base = 10;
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
      if (base == 16 && is_hex(c)) d = hex_value(c);
      else if (is_digit(c) && c - '0' < base) d = c - '0';
      else return std::nullopt;
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturate: too big either way
    }
    return v;
  };
  // A last label of digits only is taken as a number even when it is not a valid one
  // ("08"), so that the whole host fails rather than pass as a name.
  auto all_digits = [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return is_digit(c); });
  };
  if (parts.empty()) return std::nullopt;
  if (!numeric(parts.back()) && !all_digits(parts.back()) && parts.back() != "0x" && parts.back() != "0X")
    return std::nullopt;
  if (parts.size() > 4) return std::string();
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    if (p == "0x" || p == "0X") {
      nums.push_back(0);
      continue;
    }
    auto n = numeric(p);
    if (!n) return std::string();
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::string();
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::string();
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// The host as it is serialised: IPv6 canonical in brackets, IPv4 dotted decimal, a name
// lower-cased in its ASCII form. nullopt when the host is not acceptable.
std::optional<std::string> normalize_host(std::string_view raw, bool special) {
  if (raw.empty()) return std::string();
  if (raw.front() == '[') {
    if (raw.size() < 3 || raw.back() != ']') return std::nullopt;
    auto v6 = urls::parse_ipv6_address(raw.substr(1, raw.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + v6->to_string() + "]";
  }
  std::string decoded = percent_decode(raw);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  if (!special) {
    // Hosts of other schemes are opaque: only lower-case ASCII letters, keep the rest encoded.
    std::string out;
    encode_into(out, decoded, Part::UserInfo);
    for (char& c : out) c = lower_ascii(c);
    return out;
  }
  const UIDNA* p = idna();
  if (p == nullptr) return std::nullopt;
  if (decoded.size() > 65536) return std::nullopt;
  std::string buf(256, '\0');  // most hosts fit; longer ones are measured and redone
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(p, decoded.data(), static_cast<int32_t>(decoded.size()), buf.data(),
                                     static_cast<int32_t>(buf.size()), &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    buf.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    err = U_ZERO_ERROR;
    n = uidna_nameToASCII_UTF8(p, decoded.data(), static_cast<int32_t>(decoded.size()), buf.data(),
                               static_cast<int32_t>(buf.size()), &info, &err);
  }
  if (U_FAILURE(err) || n < 0 || n > static_cast<int32_t>(buf.size())) return std::nullopt;
  // Browsers check neither hyphen placement nor DNS lengths.
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  std::string host(buf.data(), static_cast<std::size_t>(n));
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
    if (!(is_unreserved(c) || is_sub_delim(c))) return std::nullopt;
  }
  if (auto v4 = parse_ipv4(host)) {
    if (v4->empty()) return std::nullopt;
    return *v4;
  }
  return host;
}

// RFC 3986 remove_dot_segments, also taking "%2e" for ".", as browsers do.
std::string remove_dots(std::string_view path) {
  auto is_dot = [](std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; };
  auto is_dotdot = [&](std::string_view seg) {
    if (seg == "..") return true;
    if (seg.size() == 4 || seg.size() == 6) {
      std::string l;
      for (char c : seg) l += lower_ascii(c);
      return l == ".%2e" || l == "%2e." || l == "%2e%2e";
    }
    return false;
  };
  std::vector<std::string_view> out;
  std::size_t i = 1;  // path starts with "/"
  bool trailing = false;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (is_dot(seg)) {
      trailing = last;
    } else if (is_dotdot(seg)) {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (trailing || r.empty()) r += '/';
  return r;
}

Url from_view(const urls::url_view& v, std::string_view scheme, std::string host,
              std::optional<std::uint16_t> port) {
  Url u;
  u.scheme = std::string(scheme);
  u.host = std::move(host);
  u.port = port;
  u.path = std::string(v.encoded_path());
  u.query = std::string(v.encoded_query());
  u.fragment = std::string(v.encoded_fragment());
  u.href = std::string(v.buffer());
  return u;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  try {
    std::string s = clean_input(text);
    auto scheme = leading_scheme(s);
    if (!scheme) return std::nullopt;
    const bool special = is_special(*scheme);
    std::string rest = s.substr(scheme->size() + 1);
    if (special) slashes_before_query(rest);

    std::string out = *scheme + ":";
    std::string host;
    std::optional<std::uint16_t> port;
    std::string_view r = rest;
    bool has_authority = false;
    if (special && *scheme != "file") {
      // Browsers take "http:example.com" and "http:///example.com" as "http://example.com".
      while (!r.empty() && r.front() == '/') r.remove_prefix(1);
      has_authority = true;
    } else if (r.starts_with("//")) {
      r.remove_prefix(2);
      has_authority = true;
    }
    if (has_authority) {
      std::size_t end = r.find_first_of("/?#");
      std::string_view auth = r.substr(0, end == std::string_view::npos ? r.size() : end);
      r.remove_prefix(auth.size());
      out += "//";
      std::size_t at = auth.rfind('@');
      if (at != std::string_view::npos) {
        std::string_view info = auth.substr(0, at);
        std::size_t colon = info.find(':');
        std::string user, pass;
        encode_into(user, info.substr(0, colon), Part::UserInfo);
        if (colon != std::string_view::npos) {
          std::string raw;
          encode_into(raw, info.substr(colon + 1), Part::UserInfo);
          for (char c : raw) {
            if (c == ':') pass += "%3A";
            else pass += c;
          }
        }
        // An empty user name and password are dropped, as browsers serialise them.
        if (!user.empty() || !pass.empty()) {
          out += user;
          if (!pass.empty()) out += ":" + pass;
          out += '@';
        }
        auth.remove_prefix(at + 1);
      }
      std::string_view host_text = auth;
      std::string_view port_text;
      bool has_port_colon = false;
      std::size_t colon = auth.rfind(':');
      if (colon != std::string_view::npos && (auth.front() != '[' || auth.find(']') < colon)) {
        host_text = auth.substr(0, colon);
        port_text = auth.substr(colon + 1);
        has_port_colon = true;
      }
      auto h = normalize_host(host_text, special);
      if (!h) return std::nullopt;
      if (h->empty() && special && *scheme != "file") return std::nullopt;
      host = *h;
      out += host;
      if (has_port_colon && !port_text.empty()) {
        if (port_text.size() > 5) return std::nullopt;
        std::uint32_t pv = 0;
        for (char c : port_text) {
          if (!is_digit(c)) return std::nullopt;
          pv = pv * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (pv > 65535) return std::nullopt;
        if (default_port(*scheme) != pv) {
          port = static_cast<std::uint16_t>(pv);
          out += ':';
          out += std::to_string(pv);
        }
      }
    }

    std::size_t q = r.find_first_of("?#");
    std::string_view path = r.substr(0, q == std::string_view::npos ? r.size() : q);
    r.remove_prefix(path.size());
    std::string enc_path;
    encode_into(enc_path, path, Part::Path);
    if (has_authority || *scheme == "file") {
      if (enc_path.empty()) {
        if (special) enc_path = "/";
      } else if (enc_path.front() != '/') {
        enc_path.insert(enc_path.begin(), '/');
      }
    }
    if (!enc_path.empty() && enc_path.front() == '/') enc_path = remove_dots(enc_path);
    // "scheme:" followed by "//" would read as an authority.
    if (!has_authority && enc_path.starts_with("//")) enc_path.insert(0, "/.");
    out += enc_path;
    if (!r.empty() && r.front() == '?') {
      std::size_t h = r.find('#');
      std::string_view query = r.substr(1, h == std::string_view::npos ? r.size() - 1 : h - 1);
      out += '?';
      encode_into(out, query, Part::Query);
      r.remove_prefix(1 + query.size());
    }
    if (!r.empty() && r.front() == '#') {
      out += '#';
      encode_into(out, r.substr(1), Part::Fragment);
    }

    auto parsed = urls::parse_uri(out);
    if (!parsed) return std::nullopt;
    return from_view(*parsed, *scheme, host, port);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
  try {
    std::string ref = clean_input(reference);
    const bool special = is_special(base.scheme);
    if (auto scheme = leading_scheme(ref)) {
      std::string_view after = std::string_view(ref).substr(scheme->size() + 1);
      bool slash = !after.empty() && (after.front() == '/' || (special && after.front() == '\\'));
      // "http:page.html" against an http base is relative, as browsers read it.
      if (!(*scheme == base.scheme && special && !slash)) return parse_url(ref);
      ref = std::string(after);
    }
    if (special) slashes_before_query(ref);
    if (ref.starts_with("//")) return parse_url(base.scheme + ":" + ref);

    // A base without an authority or hierarchical path (mailto:, data:) takes only fragments.
    if (base.host.empty() && !base.path.starts_with("/")) {
      if (!ref.starts_with("#")) return std::nullopt;
    }

    std::string enc;
    std::size_t q = ref.find_first_of("?#");
    std::string_view rv = ref;
    std::string_view path = rv.substr(0, q == std::string_view::npos ? rv.size() : q);
    encode_into(enc, path, Part::Path);
    // A first segment with ":" would read as a scheme in a relative reference.
    if (std::size_t colon = enc.find(':'); colon != std::string::npos && enc.find('/') > colon)
      enc.insert(0, "./");
    rv.remove_prefix(path.size());
    if (!rv.empty() && rv.front() == '?') {
      std::size_t h = rv.find('#');
      std::string_view query = rv.substr(1, h == std::string_view::npos ? rv.size() - 1 : h - 1);
      enc += '?';
      encode_into(enc, query, Part::Query);
      rv.remove_prefix(1 + query.size());
    }
    if (!rv.empty() && rv.front() == '#') {
      enc += '#';
      encode_into(enc, rv.substr(1), Part::Fragment);
    }

    auto base_view = urls::parse_uri(base.href);
    if (!base_view) return std::nullopt;
    auto ref_view = urls::parse_relative_ref(enc);
    if (!ref_view) return std::nullopt;
    // The base's fragment never carries over (Boost.URL keeps it for "" and "?q").
    urls::url base_url(*base_view);
    base_url.remove_fragment();
    urls::url dest;
    if (!urls::resolve(base_url, *ref_view, dest)) return std::nullopt;
    return parse_url(dest.buffer());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> resolve_href(std::string_view base, std::string_view reference) {
  auto b = parse_url(base);
  if (!b) return std::nullopt;
  auto r = resolve_url(*b, reference);
  if (!r) return std::nullopt;
  return r->href;
}

}  // namespace bc
