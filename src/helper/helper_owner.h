#pragma once

#include <memory>
#include <string>

#include "helper/tvx_helper_protocol.h"

namespace tvx {

// What a helper connection needs of the object that owns it (the VPN bridge). The connection's
// interruption handler calls all three on the connection's queue, so they must be safe to call
// from there while the owner's own thread uses the owner.
class HelperOwner {
 public:
  virtual ~HelperOwner() = default;

  // The owner's cached proxy, or null. The caller holds its own reference for as long as it
  // uses the proxy, so the owner may clear its field at any time.
  virtual std::shared_ptr<TVXHelperProtocol> remote() const = 0;

  // The core library's full path; never changes after the owner is made.
  virtual std::string dylib() const = 0;

  // Sends every stored setting to the helper through `proxy`.
  virtual void restoreHelperState(const std::shared_ptr<TVXHelperProtocol>& proxy) = 0;
};

}  // namespace tvx
