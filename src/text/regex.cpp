#include "text/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace bc {

static_assert(RE_CASELESS == PCRE2_CASELESS && RE_DOTALL == PCRE2_DOTALL && RE_MULTILINE == PCRE2_MULTILINE);

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* c) : md(pcre2_match_data_create_from_pattern(c, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

void fill_match(pcre2_match_data* md, int rc, RegexMatch& m) {
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  const std::uint32_t pairs = pcre2_get_ovector_count(md);
  m.groups.resize(pairs);
  for (std::uint32_t g = 0; g < pairs; ++g) {
    if (static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET)
      m.groups[g] = {std::string_view::npos, std::string_view::npos};
    else
      m.groups[g] = {ov[2 * g], ov[2 * g + 1]};
  }
}

RegexMatch to_match(pcre2_match_data* md, int rc) {
  RegexMatch m;
  fill_match(md, rc, m);
  return m;
}

// Byte length of the character at `i` (for stepping past an empty match).
std::size_t char_len(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
  return j - i;
}

// PCRE2's \s still counts U+180E as space (it lost White_Space in Unicode 6.3); the
// program's \s is exactly White_Space, so \s and \S are spelled as the property.
std::string with_white_space_property(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == 's')
        out += "\\p{White_Space}";
      else if (next == 'S')
        out += "\\P{White_Space}";
      else {
        out.push_back('\\');
        out.push_back(next);
      }
      ++i;
      continue;
    }
    out.push_back(pattern[i]);
  }
  return out;
}

// Calls `on_match` with every non-overlapping match, left to right, as it is found. The
// match object is reused from one call to the next.
template <class OnMatch>
void for_each_match(const pcre2_code* code, std::string_view subject, OnMatch&& on_match) {
  MatchData md(code);
  RegexMatch m;
  std::size_t pos = 0;
  const auto* subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
  bool first = true;
  while (pos <= subject.size()) {
    // Only the first call checks the subject's UTF-8; later ones start at character
    // boundaries of the same, already checked, subject.
    int rc = pcre2_match(code, subj, subject.size(), pos, first ? 0 : PCRE2_NO_UTF_CHECK, md.md, nullptr);
    first = false;
    if (rc < 0) break;
    fill_match(md.md, rc, m);
    const std::size_t s = m.start(), e = m.end();
    on_match(m);
    if (e == s) {
      if (e >= subject.size()) break;
      pos = e + char_len(subject, e);
    } else {
      pos = e;
    }
  }
}

}  // namespace

Result<Regex> Regex::compile(std::string_view source, std::uint32_t options) {
  const std::string pattern = with_white_space_property(source);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_UTF | PCRE2_UCP | options, &err, &off, nullptr);
  if (c == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return fail("Bad pattern at " + std::to_string(off) + ": " + reinterpret_cast<char*>(buf));
  }
  auto code = std::make_shared<Code>();
  code->code = c;
  // Matching uses the JIT code when this succeeds and the interpreter otherwise.
  pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
  Regex r;
  r.code_ = std::move(code);
  return r;
}

Regex::Regex(std::string_view pattern, std::uint32_t options) {
  auto r = compile(pattern, options);
  if (!r) {
    std::fprintf(stderr, "internal pattern does not compile: %s\n", r.error().message.c_str());
    std::abort();
  }
  code_ = std::move(r->code_);
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  MatchData md(code_->code);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                       md.md, nullptr);
  if (rc < 0) return std::nullopt;
  return to_match(md.md, rc);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  for_each_match(code_->code, subject, [&](const RegexMatch& m) { out.push_back(m); });
  return out;
}

std::size_t Regex::count(std::string_view subject) const {
  std::size_t n = 0;
  for_each_match(code_->code, subject, [&](const RegexMatch&) { ++n; });
  return n;
}

namespace {

// Builds the output as the matches are found: no list of matches is kept, so the cost
// is the output alone however many matches there are.
template <class Replacement>
std::string replace_each(const pcre2_code* code, std::string_view subject, Replacement&& replacement) {
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for_each_match(code, subject, [&](const RegexMatch& m) {
    out.append(subject.substr(last, m.start() - last));
    replacement(out, m);
    last = m.end();
  });
  out.append(subject.substr(last));
  return out;
}

}  // namespace

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_each(code_->code, subject,
                      [&](std::string& out, const RegexMatch&) { out.append(replacement); });
}

std::string Regex::replace_all(
    std::string_view subject,
    const std::function<std::string(std::string_view, const RegexMatch&)>& fn) const {
  return replace_each(code_->code, subject,
                      [&](std::string& out, const RegexMatch& m) { out += fn(subject, m); });
}

}  // namespace bc
