#pragma once
// Web addresses, parsed the way browsers read what a user types or a page links to: the
// host lower-cased and in its ASCII (IDNA) form, IPv4 numbers dotted, an IPv6 host
// compressed in brackets, "\" read as "/" in special addresses (http, https, ws, wss, ftp,
// file), each component percent-encoded with its own set while "%" and existing escapes
// stay as written, relative references resolved against a base. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

struct Url {
  std::string scheme;                 // lower-case, without ":" ("https")
  std::string username;               // percent-encoded; empty when none
  std::string password;               // percent-encoded; empty when none
  std::string host;                   // lower-case ASCII (other schemes: as written); "[::1]" for IPv6
  std::optional<std::uint16_t> port;  // only when given and not the scheme's default
  std::string path;                   // as serialised ("/a%20b"; "someone@example.com" for mailto:)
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
