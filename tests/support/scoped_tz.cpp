/*
 * Sets TZ for as long as the object lives, keeping the earlier value; the destructor restores it
 * or unsets it, and calls tzset after each change.
 */
#include "support/scoped_tz.hpp"

#include <cstdlib>
#include <ctime>

namespace bc::test {

ScopedTz::ScopedTz(const char* tz) {
  if (const char* old = std::getenv("TZ")) saved_ = old;
  set(tz);
}

ScopedTz::~ScopedTz() {
  if (saved_)
    ::setenv("TZ", saved_->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

void ScopedTz::set(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

}  // namespace bc::test
