/*
 * Tries out authorization with an empty reference, then gets one carrying the bless right and
 * passes it to the job blessing. The first step that fails ends the run, and its text goes back in
 * an XPCError. No reference leaves the function.
 */
#include "helper/install_helper.h"

#include <memory>
#include <string>

namespace tvx {

Result<std::monostate, XPCError> installHelper(Authorization& authorization, JobBless& jobBless) {
  AuthorizationRef emptyReference{};
  if (authorization.create(nullptr, HelperInstallation::kEmptyReferenceFlags, &emptyReference) !=
      errAuthorizationSuccess) {
    return XPCError::helperInstallation(std::string(HelperInstallation::kEmptyReferenceFailed));
  }
  // The empty reference only shows that authorization works at all.
  authorization.free(emptyReference, kAuthorizationFlagDefaults);

  // The item stores only a pointer to these characters, so the string has to outlive the create
  // call that reads them.
  static const std::string kRightName(HelperInstallation::kBlessRight);
  auto item = std::make_unique<AuthorizationItem>();
  item->name = kRightName.c_str();
  item->valueLength = 0;
  item->value = nullptr;
  item->flags = 0;
  AuthorizationRights rights{1, item.get()};

  AuthorizationRef loadingReference{};
  // The empty reference is freed by now and a failed create hands out none, so this return has
  // nothing to release.
  if (authorization.create(&rights, HelperInstallation::kLoadingReferenceFlags,
                           &loadingReference) != errAuthorizationSuccess) {
    return XPCError::helperInstallation(std::string(HelperInstallation::kLoadingReferenceFailed));
  }

  JobBlessError error;
  if (!jobBless.bless(JobDomain::systemLaunchd, std::string(HelperInstallation::kLabel),
                      loadingReference, &error)) {
    authorization.free(loadingReference, kAuthorizationFlagDefaults);
    return XPCError::helperInstallation(std::string(HelperInstallation::kBlessFailedPrefix) +
                                        error.localizedDescription);
  }
  authorization.free(loadingReference, kAuthorizationFlagDefaults);
  return std::monostate{};
}

}  // namespace tvx
