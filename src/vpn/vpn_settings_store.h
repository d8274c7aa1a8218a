#pragma once

#include <mutex>
#include <utility>

#include "vpn/vpn_settings.h"

namespace tvx {

// The VPN bridge's settings. Only the main thread changes them (the dispatch), under the lock;
// other threads (the helper's restore, on a connection's queue) read them whole under the same
// lock. The main thread, being the only writer, reads them in place. Shared by the bridge and
// its helper backend.
class VPNSettingsStore {
 public:
  // The settings as they are, read in place. Main thread; the reference is not kept beyond the
  // task that reads it.
  const VPNSettings& current() const { return settings_; }

  // A copy of the settings as they are, taken whole. Any thread.
  VPNSettings snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  // Runs `change` on the settings in one step. Main thread.
  template <typename Change>
  void change(Change&& change) {
    std::lock_guard lock(mutex_);
    std::forward<Change>(change)(settings_);
  }

 private:
  mutable std::mutex mutex_;
  VPNSettings settings_;
};

}  // namespace tvx
