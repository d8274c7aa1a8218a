#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "vpn/vpn_settings.h"

namespace tvx {

// The VPN bridge's settings under one lock: the dispatch changes them on the main thread, and
// each operation, and the helper's restore on a connection's queue, reads them whole. Shared by
// the bridge and its helper backend. Any thread.
//
// A snapshot is the settings' current value, shared rather than copied: a change makes a new
// value when a snapshot of the current one is still held, and changes it in place otherwise.
class VPNSettingsStore {
 public:
  // The settings as they are now; later changes do not reach it.
  std::shared_ptr<const VPNSettings> snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  // Runs `change` on the settings in one step.
  template <typename Change>
  void change(Change&& change) {
    std::lock_guard lock(mutex_);
    // Snapshots are only taken under the lock: a count of one means that no one else holds
    // this value, and no one can start to while the lock is held.
    if (settings_.use_count() != 1) settings_ = std::make_shared<VPNSettings>(*settings_);
    std::forward<Change>(change)(*settings_);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<VPNSettings> settings_ = std::make_shared<VPNSettings>();
};

}  // namespace tvx
