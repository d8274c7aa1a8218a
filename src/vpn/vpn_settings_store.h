#pragma once

#include <mutex>
#include <utility>

#include "vpn/vpn_settings.h"

namespace tvx {

// The VPN bridge's settings under one lock: the dispatch changes them on the main thread, and
// the helper's restore reads them on a connection's queue, each taking them whole. Shared by the
// bridge and its helper backend. Any thread.
class VPNSettingsStore {
 public:
  VPNSettings snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  // Runs `change` on the settings in one step.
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
