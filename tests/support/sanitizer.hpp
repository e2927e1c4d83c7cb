#pragma once
// Whether the tests run under AddressSanitizer, whose limits on address space and whose
// quarantine of freed memory some tests must allow for.

namespace bc::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool ADDRESS_SANITIZER = true;
#else
inline constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
inline constexpr bool ADDRESS_SANITIZER = false;
#endif

}  // namespace bc::testing
