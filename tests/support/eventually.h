#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tvx::testing {

// Waits until `condition` holds, checking it between short pauses; false when `patience` passed
// first (it only keeps a broken test from hanging). Only for what other processes and threads do
// on their own: time limits are tested on a manual main queue instead.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds patience = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tvx::testing
