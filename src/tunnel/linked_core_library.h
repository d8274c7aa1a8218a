#pragma once

#include "tunnel/core_library.h"

namespace tvx {

// The core library linked into the application: calls TunnelInit, TunnelProperty and
// TunnelVersion directly. A null result reads as the empty text. Any thread.
class LinkedCoreLibrary : public CoreLibrary {
 public:
  void init(const std::string& deviceApp, const std::string& deviceName,
            const std::string& deviceBrand, const std::string& deviceModel,
            const std::string& deviceOsVersion) override;
  std::string property(const std::string& name) override;
  std::string version() override;
};

}  // namespace tvx
