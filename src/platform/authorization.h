#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx {

// Result of an authorization call; zero is success.
using OSStatus = std::int32_t;
using AuthorizationFlags = std::uint32_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

// One right asked for: its name (zero-terminated) and an optional value.
struct AuthorizationItem {
  const char* name = nullptr;
  std::size_t valueLength = 0;
  void* value = nullptr;
  std::uint32_t flags = 0;
};

// A set of rights: `count` items starting at `items`. The caller owns the storage.
struct AuthorizationRights {
  std::uint32_t count = 0;
  AuthorizationItem* items = nullptr;
};

// An authorization reference handed out by Authorization::create; 0 is none.
enum class AuthorizationRef : std::uint64_t {};

// The system's authorization services. Calls are synchronous on the caller's thread; create()
// may show the administrator prompt and hold the thread until the user answers. Any thread.
class Authorization {
 public:
  virtual ~Authorization() = default;

  // Creates a reference for `rights` (nullptr: no rights), with no environment. On success
  // stores the new reference in `*out` and returns errAuthorizationSuccess; otherwise returns a
  // non-zero status and leaves `*out` alone.
  virtual OSStatus create(const AuthorizationRights* rights, AuthorizationFlags flags,
                          AuthorizationRef* out) = 0;

  // Releases `ref`; the reference is unusable afterwards.
  virtual OSStatus free(AuthorizationRef ref, AuthorizationFlags flags) = 0;
};

}  // namespace tvx
