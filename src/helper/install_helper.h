#pragma once

#include <string_view>
#include <variant>

#include "channel/result.h"
#include "helper/xpc_error.h"
#include "platform/authorization.h"
#include "platform/job_bless.h"

namespace tvx {

struct HelperInstallation {
  static constexpr std::string_view kLabel = "com.tarvenix.mac.helper";
  static constexpr std::string_view kBlessRight = "com.apple.ServiceManagement.blesshelper";
  static constexpr AuthorizationFlags kEmptyReferenceFlags = kAuthorizationFlagPreAuthorize;
  // 0x13
  static constexpr AuthorizationFlags kLoadingReferenceFlags =
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
      kAuthorizationFlagPreAuthorize;

  static constexpr std::string_view kEmptyReferenceFailed =
      "Unable to get a valid empty authorization reference to load Helper daemon";
  static constexpr std::string_view kLoadingReferenceFailed =
      "Unable to get a valid loading authorization reference to load Helper daemon";
  static constexpr std::string_view kBlessFailedPrefix = "Error while installing the Helper: ";
};

// Installs the helper daemon into the system launchd domain with an administrator's
// authorization: an empty reference first, then one with the bless right (the system may prompt
// here and holds the calling thread until the user answers), then the blessing. Fails with
// XPCError::helperInstallation carrying one of the three texts above. Every reference it creates
// is freed before it returns. Runs on the caller's thread.
Result<std::monostate, XPCError> installHelper(Authorization& authorization, JobBless& jobBless);

}  // namespace tvx
