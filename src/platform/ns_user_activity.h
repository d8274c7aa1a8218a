#pragma once

#include <optional>
#include <string>

#include "platform/ns_url.h"

namespace tvx {

// The activity type of a web page continued in an application: a universal link.
inline constexpr const char* NSUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

// Something the user was doing, handed to the application to continue. A universal link arrives
// as an activity of type NSUserActivityTypeBrowsingWeb whose webpageURL is the link.
struct NSUserActivity {
  std::string activityType;
  std::optional<NSURL> webpageURL;
};

}  // namespace tvx
