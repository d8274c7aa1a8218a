#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/deep_link.h"

namespace tvx::testing {

// A deep-link plugin that reads the link of a web-browsing activity and keeps the links handed
// to it.
class FakeDeepLink : public DeepLink {
 public:
  std::optional<NSURL> universalLink(const NSUserActivity& activity) const override {
    ++extractions;
    if (activity.activityType != NSUserActivityTypeBrowsingWeb) return std::nullopt;
    return activity.webpageURL;
  }
  void handleLink(const std::string& link) override { handedOver.push_back(link); }

  mutable int extractions = 0;
  std::vector<std::string> handedOver;
};

}  // namespace tvx::testing
