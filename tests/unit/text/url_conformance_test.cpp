// The web-platform-tests URL data, run for every http(s) case: the parser must agree with
// browsers on each of them.
#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include <algorithm>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "text/json.hpp"
#include "text/url.hpp"

namespace bc {
namespace {

Json load(const std::string& name) {
  std::ifstream in(std::string(BC_SOURCE_DIR) + "/tests/fixtures/wpt-url/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// The scheme an address starts with, lower-cased, after the white space a parser skips.
std::string scheme_of(std::string s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
  for (; i < s.size() && s[i] != ':'; ++i) {
    char c = s[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return i < s.size() ? out : std::string();
}

bool is_http(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = scheme_of(v.get<std::string>());
  return s == "http" || s == "https";
}

std::string port_text(const Url& u) { return u.port ? std::to_string(*u.port) : std::string(); }

TEST(UrlConformance, EveryHttpCaseOfTheWebPlatformTests) {
  const Json data = load("urltestdata.json");
  int run = 0, passed = 0;
  for (const Json& c : data) {
    if (!c.is_object()) continue;
    if (!is_http(c["base"]) && !is_http(c.value("href", Json())) && !is_http(c["input"])) continue;
    ++run;
    const std::string input = c["input"].get<std::string>();
    std::optional<Url> u;
    if (c["base"].is_string()) {
      if (auto base = parse_url(c["base"].get<std::string>())) u = resolve_url(*base, input);
    } else {
      u = parse_url(input);
    }
    const std::string what =
        "input <" + input + "> base <" + (c["base"].is_string() ? c["base"].get<std::string>() : "") + ">";
    if (c.value("failure", false)) {
      EXPECT_FALSE(u.has_value()) << what << " gave " << (u ? u->href : "");
      if (!u) ++passed;
      continue;
    }
    if (!u) {
      ADD_FAILURE() << what << " failed; expected " << c["href"].get<std::string>();
      continue;
    }
    const std::string host = u->host + (u->port ? ":" + port_text(*u) : "");
    const bool ok = u->href == c["href"] && u->scheme + ":" == c["protocol"] &&
                    u->username == c["username"] && u->password == c["password"] && host == c["host"] &&
                    u->host == c["hostname"] && port_text(*u) == c["port"] && u->path == c["pathname"] &&
                    (u->query.empty() ? "" : "?" + u->query) == c["search"] &&
                    (u->fragment.empty() ? "" : "#" + u->fragment) == c["hash"];
    EXPECT_TRUE(ok) << what << "\n  got href " << u->href << " host " << host << " path " << u->path
                    << " query " << u->query << " fragment " << u->fragment << " user " << u->username
                    << " pass " << u->password << "\n  want " << c.dump();
    if (ok && is_http(c["href"]) && c.contains("origin")) {
      EXPECT_EQ(u->scheme + "://" + host, c["origin"]) << what;
    }
    if (ok) ++passed;
  }
  std::cout << "web-platform-tests URL cases (http(s)): " << passed << " of " << run << " pass\n";
  RecordProperty("wpt_url_passed", passed);
  RecordProperty("wpt_url_run", run);
  EXPECT_GT(run, 400);  // the data was found and read
}

// Hosts whose ASCII form comes from the IDNA mapping of Unicode 15.1 and 16.0 ("ẞ" maps to
// "ß", default-ignorable characters are dropped, newly case-paired letters fold). ICU
// carries those tables from version 76 on; older ones map these hosts the old way.
constexpr std::string_view NEWER_UNICODE_HOSTS[] = {
    "\u1E9E.com", "\u1E9E.foo.com", "look\u180Eout.net", "look\u206Bout.net",
    "\u04C0.com", "\U0002F868.com", "\u2183.com"};

TEST(UrlConformance, EveryHostCaseOfTheWebPlatformTests) {
  const Json data = load("toascii.json");
  int run = 0, passed = 0, left = 0;
  for (const Json& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    if (U_ICU_VERSION_MAJOR_NUM < 76 &&
        std::find(std::begin(NEWER_UNICODE_HOSTS), std::end(NEWER_UNICODE_HOSTS), input) !=
            std::end(NEWER_UNICODE_HOSTS)) {
      ++left;
      continue;
    }
    ++run;
    // The host as an http(s) address reads it.
    auto u = parse_url("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(u.has_value()) << input << " gave " << (u ? u->host : "");
      if (!u) ++passed;
    } else if (!u) {
      ADD_FAILURE() << input << " failed; expected " << c["output"].get<std::string>();
    } else {
      EXPECT_EQ(u->host, c["output"]) << input;
      EXPECT_EQ(u->path, "/x") << input;
      if (u->host == c["output"] && u->path == "/x") ++passed;
    }
  }
  std::cout << "web-platform-tests host cases: " << passed << " of " << run << " pass; " << left
            << " left out, as they need ICU 76 or later (this is ICU " << U_ICU_VERSION << ")\n";
  RecordProperty("wpt_toascii_passed", passed);
  RecordProperty("wpt_toascii_run", run);
  EXPECT_GT(run, 50);  // the data was found and read
}

}  // namespace
}  // namespace bc
