#pragma once

namespace tvx::testing {

// Built with the address sanitizer (as the programs under test then are), freed memory stays in
// the sanitizer's quarantine instead of going back.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAllocatorKeepsFreedMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAllocatorKeepsFreedMemory = true;
#else
inline constexpr bool kAllocatorKeepsFreedMemory = false;
#endif
#else
inline constexpr bool kAllocatorKeepsFreedMemory = false;
#endif

}  // namespace tvx::testing
