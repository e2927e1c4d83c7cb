#include "text/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bc {
namespace {

struct ParseCase {
  const char* input;
  const char* href;  // nullptr: not an absolute address
};

TEST(ParseUrl, NormalisesTheWayABrowserDoes) {
  const ParseCase cases[] = {
      {"https://Example.COM/Path?q=1#Top", "https://example.com/Path?q=1#Top"},
      {"  http://example.com  ", "http://example.com/"},
      {"HTTP://example.com:80/", "http://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:8080/a", "http://example.com:8080/a"},
      {"http://example.com:/a", "http://example.com/a"},
      // IDN hosts become their ASCII form, letters folded.
      {"https://Bücher.example/x", "https://xn--bcher-kva.example/x"},
      {"http://ÄÖÜ.de", "http://xn--4ca0bs.de/"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
      // IPv6 in brackets, canonical form.
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8::A]/", "http://[2001:db8::a]/"},
      // IPv4 forms browsers accept.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      // Backslashes are slashes in http(s).
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"http://example.com\\a?x=\\", "http://example.com/a?x=\\"},
      // Spaces and non-ASCII text are percent-encoded; "%" is never encoded again.
      {"https://example.com/a b/ü?q=a b#f g", "https://example.com/a%20b/%C3%BC?q=a%20b#f%20g"},
      {"https://example.com/100%/%41", "https://example.com/100%/%41"},
      {"https://example.com/a%2fc/%2F/d?%GH#%", "https://example.com/a%2fc/%2F/d?%GH#%"},
      {"https://example.com/{|}?'[]#`\\", "https://example.com/%7B|%7D?%27[]#%60\\"},
      {"http://example.com:00080/", "http://example.com/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"https://a.xn--/", "https://a.xn--/"},
      {"https://example.com/\"<x>\"", "https://example.com/%22%3Cx%3E%22"},
      // Tabs and line breaks inside are dropped.
      {"https://exa\nmple.com/a\tb", "https://example.com/ab"},
      // Dot segments.
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
      {"http://example.com/..", "http://example.com/"},
      // Missing or extra slashes after a special scheme.
      {"http:example.com/x", "http://example.com/x"},
      {"http:///example.com/x", "http://example.com/x"},
      {"https://user:pa ss@Example.com/", "https://user:pa%20ss@example.com/"},
      {"https://:@example.com/", "https://example.com/"},
      {"https://u:@example.com/", "https://u@example.com/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      {"https://example.com/p\xff", "https://example.com/p%FF"},
      // Not absolute addresses, or hosts that cannot be.
      {"example.com/x", nullptr},
      {"/relative/path", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"http://", nullptr},
      {"http:///", nullptr},
      {"https://exa mple.com/", nullptr},
      {"http://exa<mple.com/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[zz::1]/", nullptr},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:8a/", nullptr},
      {"http://256.1.1.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://1.08/", nullptr},
      {"http://%FF%FE/", nullptr},
      {"1http://example.com/", nullptr},
      {"http://example.com:1:2/", nullptr},
      {"http://\xff\xfe/", nullptr},
      {"http://[", nullptr},
      {"\xff:", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(u.has_value()) << c.input << " gave " << (u ? u->href : "");
    } else {
      ASSERT_TRUE(u.has_value()) << c.input;
      EXPECT_EQ(u->href, c.href) << c.input;
      // The normal form reads back as itself.
      auto again = parse_url(u->href);
      ASSERT_TRUE(again.has_value()) << u->href;
      EXPECT_EQ(again->href, u->href);
    }
  }
}

TEST(ParseUrl, LongHostsAreNotCut) {
  std::string label(60, 'a');
  std::string host;
  for (int i = 0; i < 40; ++i) host += label + "ü.";
  host += "example";
  auto u = parse_url("https://" + host + "/x");
  ASSERT_TRUE(u);
  EXPECT_GT(u->host.size(), 2400u);
  EXPECT_TRUE(u->host.ends_with(".example"));
  EXPECT_EQ(u->host.rfind("xn--", 0), 0u);

  // Square katakana words map to four letters each: the ASCII form is far longer than the input.
  std::string grown;
  for (int i = 0; i < 20; ++i) grown += "\u3300\u3300\u3300\u3300.";
  auto g = parse_url("https://" + grown + "example/");
  ASSERT_TRUE(g);
  EXPECT_GT(g->host.size(), grown.size());
  EXPECT_EQ(parse_url(g->href)->href, g->href);
}

// Every part of an address, parsed alone or resolved against a base (whose port it keeps).
TEST(ParseUrl, SplitsIntoParts) {
  const struct {
    const char* base;  // nullptr: parsed alone
    const char* input;
    Url parts;
  } cases[] = {
      {nullptr,
       "HTTPS://User@Bücher.Example:8443/a b/c?x=1&y=ä#frag ment",
       {"https", "User", "", "xn--bcher-kva.example", 8443, "/a%20b/c", "x=1&y=%C3%A4", "frag%20ment",
        "https://User@xn--bcher-kva.example:8443/a%20b/c?x=1&y=%C3%A4#frag%20ment"}},
      {nullptr, "http://[::1]/", {"http", "", "", "[::1]", std::nullopt, "/", "", "", "http://[::1]/"}},
      {"http://127.0.0.1:8080/dir/index.html",
       "../img.png?s=1",
       {"http", "", "", "127.0.0.1", 8080, "/img.png", "s=1", "", "http://127.0.0.1:8080/img.png?s=1"}},
  };
  for (const auto& c : cases) {
    std::optional<Url> u;
    if (c.base) {
      auto base = parse_url(c.base);
      ASSERT_TRUE(base) << c.base;
      u = resolve_url(*base, c.input);
    } else {
      u = parse_url(c.input);
    }
    ASSERT_TRUE(u) << c.input;
    const Url& w = c.parts;
    EXPECT_EQ(u->scheme, w.scheme) << c.input;
    EXPECT_EQ(u->username, w.username) << c.input;
    EXPECT_EQ(u->password, w.password) << c.input;
    EXPECT_EQ(u->host, w.host) << c.input;
    EXPECT_EQ(u->port, w.port) << c.input;
    EXPECT_EQ(u->path, w.path) << c.input;
    EXPECT_EQ(u->query, w.query) << c.input;
    EXPECT_EQ(u->fragment, w.fragment) << c.input;
    EXPECT_EQ(u->href, w.href) << c.input;
  }
}

struct ResolveCase {
  const char* base;
  const char* reference;
  const char* href;  // nullptr: cannot be resolved
};

TEST(ResolveHref, ResolvesReferencesAgainstABase) {
  const ResolveCase cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q#f", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q#f", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q#f", "#g", "http://a/b/c/d;p?q#g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//Other.Example/x", "http://other.example/x"},
      {"https://a/b/c", "//bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://example.com/dir/page", "img/a b.png", "https://example.com/dir/img/a%20b.png"},
      {"https://example.com/dir/page", "../ü.html", "https://example.com/%C3%BC.html"},
      {"https://example.com/dir/page", "\\x\\y", "https://example.com/x/y"},
      {"https://example.com/dir/page", "  /top\n  ", "https://example.com/top"},
      {"http://example.com/dir/page", "http:other.html", "http://example.com/dir/other.html"},
      {"https://example.com/dir/page", "http:other.html", "http://other.html/"},
      {"https://example.com/dir/page", "HTTP://Elsewhere.example", "http://elsewhere.example/"},
      {"https://example.com/dir/page", "a:b", "a:b"},
      {"https://example.com/dir/page", "mailto:x@y.z", "mailto:x@y.z"},
      {"https://example.com/dir/page", "//", nullptr},
      {"https://example.com/dir/page", "http://exa mple.com/", nullptr},
      {"https://example.com/dir/page", "https://[::1", nullptr},
      {"mailto:x@y.z", "page.html", nullptr},
      {"not a url", "page.html", nullptr},
  };
  for (const auto& c : cases) {
    auto r = resolve_href(c.base, c.reference);
    if (c.href == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.base << " + " << c.reference << " gave " << r.value_or("");
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " + " << c.reference;
      EXPECT_EQ(*r, c.href) << c.base << " + " << c.reference;
    }
  }
}

}  // namespace
}  // namespace bc
