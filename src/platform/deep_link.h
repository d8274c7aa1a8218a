#pragma once

#include <optional>
#include <string>

#include "platform/ns_url.h"
#include "platform/ns_user_activity.h"

namespace tvx {

// The deep-link plugin as the application delegate uses it. Main thread.
class DeepLink {
 public:
  virtual ~DeepLink() = default;

  // The universal link that `activity` carries, or absent when it carries none.
  virtual std::optional<NSURL> universalLink(const NSUserActivity& activity) const = 0;

  // Passes `link` on to the UI layer.
  virtual void handleLink(const std::string& link) = 0;
};

}  // namespace tvx
