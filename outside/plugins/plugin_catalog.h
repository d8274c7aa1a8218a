#pragma once

#include <array>
#include <cstddef>

namespace tvx::plugins {

// One platform plugin: its class name (its registration key) and the channel it opens.
struct PluginEntry {
  const char* className;
  const char* channel;
};

inline constexpr std::size_t kPlatformPluginCount = 19;

// The platform plugins in registration order.
extern const std::array<PluginEntry, kPlatformPluginCount> kPlatformPlugins;

}  // namespace tvx::plugins
