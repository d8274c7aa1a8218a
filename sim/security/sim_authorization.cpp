/*
 * Hands out numbered authorization references, each mapped to the set of rights it was granted.
 * Creating one validates the request, applies the administrator's fixed answer and then, under the
 * lock, stores the reference; a refusal stores nothing. Until the reference is freed, it can be
 * asked whether it holds a given right.
 */
#include "security/sim_authorization.h"

#include <string>
#include <vector>

namespace tvx::sim {

std::optional<AuthorizationAnswer> parseAuthorizationAnswer(std::string_view text) {
  if (text == "allow") return AuthorizationAnswer::allow;
  if (text == "deny") return AuthorizationAnswer::deny;
  if (text == "cancel") return AuthorizationAnswer::cancel;
  return std::nullopt;
}

OSStatus SimAuthorization::create(const AuthorizationRights* rights, AuthorizationFlags flags,
                                  AuthorizationRef* out) {
  if (out == nullptr) return errAuthorizationInvalidRef;
  std::set<std::string, std::less<>> granted;
  if (rights != nullptr && rights->count > 0) {
    if (rights->items == nullptr) return errAuthorizationInvalidSet;
    std::vector<std::string> asked;
    for (std::uint32_t i = 0; i < rights->count; ++i) {
      if (rights->items[i].name == nullptr) return errAuthorizationInvalidSet;
      asked.emplace_back(rights->items[i].name);
    }
    // Without this flag the names are checked but not granted: the call succeeds with a reference
    // that holds none of them.
    if ((flags & kAuthorizationFlagExtendRights) != 0) {
      if ((flags & kAuthorizationFlagInteractionAllowed) == 0) {
        return errAuthorizationInteractionNotAllowed;
      }
      std::string rights;
      for (const auto& name : asked) rights += (rights.empty() ? "" : ", ") + name;
      auto logAnswer = [this, &rights](const char* answer) {
        if (log_ != nullptr) {
          log_->write("authorization: the administrator " + std::string(answer) +
                      " the request for " + rights);
        }
      };
      switch (answer_) {
        case AuthorizationAnswer::deny:
          logAnswer("denied");
          return errAuthorizationDenied;
        case AuthorizationAnswer::cancel:
          logAnswer("cancelled");
          return errAuthorizationCanceled;
        case AuthorizationAnswer::allow:
          logAnswer("allowed");
          granted.insert(asked.begin(), asked.end());
          break;
      }
    }
  }
  std::lock_guard lock(mutex_);
  // Incremented before use, so the first reference is 1 and a zero-initialised one does not match
  // it.
  auto ref = static_cast<AuthorizationRef>(++next_);
  references_.emplace(ref, std::move(granted));
  *out = ref;
  return errAuthorizationSuccess;
}

OSStatus SimAuthorization::free(AuthorizationRef ref, AuthorizationFlags) {
  std::lock_guard lock(mutex_);
  // erase returns 0 for an unknown or already freed reference, so a second free fails.
  return references_.erase(ref) != 0 ? errAuthorizationSuccess : errAuthorizationInvalidRef;
}

bool SimAuthorization::holdsRight(AuthorizationRef ref, std::string_view right) const {
  std::lock_guard lock(mutex_);
  auto it = references_.find(ref);
  // An unknown reference and a missing right both give false. The set's transparent comparison
  // looks up the string_view without building a string.
  return it != references_.end() && it->second.count(right) != 0;
}

}  // namespace tvx::sim
