// Stand-in for the closed core tunnel library. Exports exactly the three plain C entries that the
// application and the helper daemon call:
//   void TunnelInit(const char* deviceApp, const char* deviceName, const char* deviceBrand,
//                   const char* deviceModel, const char* deviceOsVersion);
//   const char* TunnelProperty(const char* name);
//   const char* TunnelVersion(void);
// Thread-safe. The library owns every result: a TunnelProperty result lives in a buffer of the
// calling thread and stays valid until that thread calls TunnelProperty again; the version text
// is static. Callers never free a result. A null argument reads as the empty text.

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#define TVX_CORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::array<std::string_view, 5> kDeviceProperties = {
    "deviceApp", "deviceName", "deviceBrand", "deviceModel", "deviceOsVersion"};

struct Device {
  std::mutex mutex;
  std::array<std::string, 5> values;
};

Device& device() {
  static Device instance;
  return instance;
}

std::string text(const char* value) {
  return value == nullptr ? std::string() : value;
}

}  // namespace

TVX_CORE_EXPORT void TunnelInit(const char* deviceApp, const char* deviceName,
                                const char* deviceBrand, const char* deviceModel,
                                const char* deviceOsVersion) {
  std::array<std::string, 5> values = {text(deviceApp), text(deviceName), text(deviceBrand),
                                       text(deviceModel), text(deviceOsVersion)};
  Device& state = device();
  std::lock_guard lock(state.mutex);
  state.values = std::move(values);
}

TVX_CORE_EXPORT const char* TunnelProperty(const char* name) {
  thread_local std::string result;
  std::string_view wanted = name == nullptr ? std::string_view() : std::string_view(name);
  result.clear();
  Device& state = device();
  std::lock_guard lock(state.mutex);
  for (std::size_t i = 0; i < kDeviceProperties.size(); ++i) {
    if (kDeviceProperties[i] == wanted) {
      result = state.values[i];
      break;
    }
  }
  return result.c_str();
}

TVX_CORE_EXPORT const char* TunnelVersion(void) {
  return TVX_CORE_VERSION;
}
