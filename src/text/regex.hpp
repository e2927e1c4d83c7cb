#pragma once
// A compiled PCRE2 pattern, always Unicode-aware (PCRE2_UTF | PCRE2_UCP: \s is
// White_Space, \w and \b follow Unicode properties), JIT-compiled when available.
//
// A Regex is immutable once built and may be shared by any number of threads; every
// call allocates its own match data. Subjects must be valid UTF-8; an invalid subject
// simply does not match (replace_all returns it unchanged).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace bc {

struct RegexMatch {
  // Byte offsets into the subject; group 0 is the whole match. An unset group has
  // start == npos.
  std::vector<std::pair<std::size_t, std::size_t>> groups;

  std::size_t start() const { return groups[0].first; }
  std::size_t end() const { return groups[0].second; }
  bool has(std::size_t g) const { return g < groups.size() && groups[g].first != std::string_view::npos; }
  // The text of group `g` in `subject`; empty when unset.
  std::string_view str(std::string_view subject, std::size_t g = 0) const {
    if (!has(g)) return {};
    return subject.substr(groups[g].first, groups[g].second - groups[g].first);
  }
};

// Compile options (the PCRE2 values; inline flags such as (?i) work too).
inline constexpr std::uint32_t RE_CASELESS = 0x00000008u;
inline constexpr std::uint32_t RE_DOTALL = 0x00000020u;
inline constexpr std::uint32_t RE_MULTILINE = 0x00000400u;

class Regex {
 public:
  // Extra compile options: RE_CASELESS, RE_DOTALL, RE_MULTILINE.
  static Result<Regex> compile(std::string_view pattern, std::uint32_t options = 0);
  // For constant patterns: a pattern that does not compile is a programming error and
  // aborts with a message.
  explicit Regex(std::string_view pattern, std::uint32_t options = 0);

  // The first match at or after byte `from`.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t from = 0) const;
  bool search(std::string_view subject) const { return find(subject).has_value(); }
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  std::size_t count(std::string_view subject) const;
  // Every non-overlapping match replaced by `replacement`, taken literally.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Every non-overlapping match replaced by what `fn` returns for it.
  std::string replace_all(
      std::string_view subject,
      const std::function<std::string(std::string_view subject, const RegexMatch&)>& fn) const;

 private:
  struct Code;
  Regex() = default;
  std::shared_ptr<const Code> code_;
};

}  // namespace bc
