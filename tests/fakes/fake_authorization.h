#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/authorization.h"

namespace tvx::testing {

// Authorization whose answers the test sets; keeps every call. Thread-safe.
class FakeAuthorization : public Authorization {
 public:
  struct Item {
    std::string name;
    std::size_t valueLength;
    bool valueIsNull;
    std::uint32_t flags;
  };
  struct Create {
    bool withRights;  // false: the rights pointer was null
    std::vector<Item> items;
    AuthorizationFlags flags;
    OSStatus status;
  };
  struct Free {
    AuthorizationRef ref;
    AuthorizationFlags flags;
  };

  // Status of a create() without rights (or with an empty set), and of one with rights.
  OSStatus emptyStatus = errAuthorizationSuccess;
  OSStatus rightsStatus = errAuthorizationSuccess;
  // Runs inside a create() with rights, as the administrator prompt would.
  std::function<void()> onPrompt;

  OSStatus create(const AuthorizationRights* rights, AuthorizationFlags flags,
                  AuthorizationRef* out) override {
    Create call{rights != nullptr, {}, flags, errAuthorizationSuccess};
    if (rights != nullptr) {
      for (std::uint32_t i = 0; i < rights->count; ++i) {
        const AuthorizationItem& item = rights->items[i];
        call.items.push_back({item.name != nullptr ? item.name : "", item.valueLength,
                              item.value == nullptr, item.flags});
      }
    }
    bool asksRights = !call.items.empty();
    if (asksRights && onPrompt) onPrompt();
    std::lock_guard lock(mutex_);
    call.status = asksRights ? rightsStatus : emptyStatus;
    creates_.push_back(call);
    if (call.status != errAuthorizationSuccess) return call.status;
    auto ref = static_cast<AuthorizationRef>(++next_);
    live_.insert(ref);
    *out = ref;
    return errAuthorizationSuccess;
  }

  OSStatus free(AuthorizationRef ref, AuthorizationFlags flags) override {
    std::lock_guard lock(mutex_);
    frees_.push_back({ref, flags});
    return live_.erase(ref) != 0 ? errAuthorizationSuccess : errAuthorizationInvalidRef;
  }

  std::vector<Create> creates() const {
    std::lock_guard lock(mutex_);
    return creates_;
  }
  std::vector<Free> frees() const {
    std::lock_guard lock(mutex_);
    return frees_;
  }
  // References created and not yet freed.
  std::size_t liveCount() const {
    std::lock_guard lock(mutex_);
    return live_.size();
  }
  bool isLive(AuthorizationRef ref) const {
    std::lock_guard lock(mutex_);
    return live_.count(ref) != 0;
  }
  // The reference handed out by the n-th successful create(), counting from 1.
  static AuthorizationRef nthReference(std::uint64_t n) { return static_cast<AuthorizationRef>(n); }

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::set<AuthorizationRef> live_;
  std::vector<Create> creates_;
  std::vector<Free> frees_;
};

}  // namespace tvx::testing
