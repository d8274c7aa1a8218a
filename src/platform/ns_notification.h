#pragma once

#include <string>

namespace tvx {

inline constexpr const char* NSApplicationWillTerminateNotification =
    "NSApplicationWillTerminateNotification";

// A notification posted by the application object; the host only reads its name.
struct NSNotification {
  std::string name;
};

}  // namespace tvx
