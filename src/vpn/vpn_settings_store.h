#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>
#include <utility>

#include "vpn/vpn_settings.h"

namespace tvx {

// The VPN bridge's settings. One thread, the first to touch them (in practice the main thread,
// where the dispatch runs), changes them, under the lock, and reads them in place; other threads
// (the helper's restore, on a connection's queue) take them whole under the same lock. Debug
// builds check that current() and change() stay on that one thread. Shared by the bridge and its
// helper backend.
class VPNSettingsStore {
 public:
  // The settings as they are, read in place: on the changing thread only, and not kept beyond
  // the task that reads them (an operation copies what it sends).
  const VPNSettings& current() const {
    checkThread();
    return settings_;
  }

  // A copy of the settings as they are, taken whole. Any thread.
  VPNSettings snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  // Runs `change` on the settings in one step. The changing thread only.
  template <typename Change>
  void change(Change&& change) {
    checkThread();
    std::lock_guard lock(mutex_);
    std::forward<Change>(change)(settings_);
  }

 private:
  // The first thread to read in place or change becomes the changing thread.
  void checkThread() const {
#ifndef NDEBUG
    std::thread::id expected{};
    const std::thread::id self = std::this_thread::get_id();
    if (!owner_.compare_exchange_strong(expected, self)) {
      assert(expected == self && "VPN settings read in place or changed off their thread");
    }
#endif
  }

  mutable std::mutex mutex_;
  VPNSettings settings_;
#ifndef NDEBUG
  mutable std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace tvx
