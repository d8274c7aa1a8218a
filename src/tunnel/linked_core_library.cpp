/*
 * Forwards each call straight to the C library and turns the results it gets back into strings
 * that the caller owns.
 */
#include "tunnel/linked_core_library.h"

#include "tunnel/tunnel_core_entries.h"

namespace tvx {
namespace {

// Building a std::string from a null pointer is undefined, so null is caught first; the copy
// outlives the library's next call.
std::string copyOut(const char* text) {
  return text == nullptr ? std::string() : text;
}

}  // namespace

void LinkedCoreLibrary::init(const std::string& deviceApp, const std::string& deviceName,
                             const std::string& deviceBrand, const std::string& deviceModel,
                             const std::string& deviceOsVersion) {
  TunnelInit(deviceApp.c_str(), deviceName.c_str(), deviceBrand.c_str(), deviceModel.c_str(),
             deviceOsVersion.c_str());
}

std::string LinkedCoreLibrary::property(const std::string& name) {
  return copyOut(TunnelProperty(name.c_str()));
}

std::string LinkedCoreLibrary::version() {
  return copyOut(TunnelVersion());
}

}  // namespace tvx
