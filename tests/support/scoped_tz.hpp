#pragma once
// Running a test in another time zone. Changes the process's environment: not for tests
// that run threads which read the time zone meanwhile.

#include <optional>
#include <string>

namespace bc::test {

// Sets TZ to `tz` (and tzset) while alive; puts back the TZ there was before, or none.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

  // Changes to another zone; the one put back stays the one from before construction.
  void set(const char* tz);

 private:
  std::optional<std::string> saved_;
};

}  // namespace bc::test
