#pragma once

#include <string>

namespace tvx {

// The three entries of the core tunnel library that the tunnel manager calls. Synchronous, on
// the caller's thread; no entry reports failure.
class CoreLibrary {
 public:
  virtual ~CoreLibrary() = default;

  // Device initialisation: app, name, brand, model and OS version of the device.
  virtual void init(const std::string& deviceApp, const std::string& deviceName,
                    const std::string& deviceBrand, const std::string& deviceModel,
                    const std::string& deviceOsVersion) = 0;

  // The value of a named property, copied out of the library.
  virtual std::string property(const std::string& name) = 0;

  // The library's version text, copied out of the library.
  virtual std::string version() = 0;
};

}  // namespace tvx
