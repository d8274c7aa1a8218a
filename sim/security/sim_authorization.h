#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/authorization.h"
#include "platform/system_log.h"
#include "runtime/authorization_answer.h"

namespace tvx::sim {

// "allow", "deny" or "cancel"; absent for anything else.
std::optional<AuthorizationAnswer> parseAuthorizationAnswer(std::string_view text);

// Authorization on the simulated machine. A reference without rights is always granted. Rights
// are obtained only with kAuthorizationFlagExtendRights, and obtaining one needs the
// administrator, so kAuthorizationFlagInteractionAllowed too; the administrator then answers as
// set at construction: allow grants every right asked for, deny fails with
// errAuthorizationDenied, cancel with errAuthorizationCanceled. Each answer of the administrator
// is written to the system log, when there is one, as the real system logs it: one entry naming
// the rights asked for and the answer. Thread-safe.
class SimAuthorization : public Authorization {
 public:
  // `log` (may be null) outlives the object.
  explicit SimAuthorization(AuthorizationAnswer answer, SystemLog* log = nullptr)
      : answer_(answer), log_(log) {}

  OSStatus create(const AuthorizationRights* rights, AuthorizationFlags flags,
                  AuthorizationRef* out) override;
  OSStatus free(AuthorizationRef ref, AuthorizationFlags flags) override;

  // Whether `ref` is a live reference that holds `right`.
  bool holdsRight(AuthorizationRef ref, std::string_view right) const;

 private:
  const AuthorizationAnswer answer_;
  SystemLog* const log_;
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<AuthorizationRef, std::set<std::string, std::less<>>> references_;
};

}  // namespace tvx::sim
