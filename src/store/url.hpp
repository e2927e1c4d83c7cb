#pragma once
// Web addresses, parsed the way a browser reads what a user types or a page links to:
// the host lower-cased and in its ASCII (IDNA) form, an IPv6 host in brackets, "\" read
// as "/" in http(s) addresses, spaces and non-ASCII characters percent-encoded before
// parsing, relative references resolved against a base. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

struct Url {
  std::string scheme;                 // lower-case, without ":" ("https")
  std::string host;                   // lower-case ASCII; "[::1]" for IPv6; empty when none
  std::optional<std::uint16_t> port;  // only when given and not the scheme's default
  std::string path;                   // percent-encoded as serialised ("/a%20b")
  std::string query;                  // without "?"; empty when none
  std::string fragment;               // without "#"; empty when none
  std::string href;                   // the whole address, serialised
};

// Parses an absolute address; nullopt when it is not one (no scheme, bad host, ...).
std::optional<Url> parse_url(std::string_view text);

// Resolves `reference` (absolute or relative) against `base`; nullopt when it cannot be.
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

// The same on texts: the resolved address's href, or nullopt.
std::optional<std::string> resolve_href(std::string_view base, std::string_view reference);

}  // namespace bc
