#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/bundle.h"
#include "platform/job_bless.h"
#include "runtime/system_root.h"
#include "security/sim_authorization.h"

namespace tvx::sim {

// Blessing on the simulated machine. Installs the helper that the main bundle carries in
// Contents/Library/LaunchServices/<label>: writes its job description
// R/Library/LaunchDaemons/<label>.plist (atomically, mode 0644), which records the client's user
// id, the bundle's core library path and the update public key for the daemon, and only then
// copies the helper to R/Library/PrivilegedHelperTools/<label> (atomically, mode 0755). A
// process killed at any moment of it therefore leaves no helper file without its job
// description (jobInstalled() is false until both are in place), at worst temporary files,
// which the next installation removes. It fails, with a description, where the real call would:
// another domain, a reference without the bless right, a label that names no helper in the
// bundle, a folder that another user could change (TrustedPath: the system root, Library and the
// two target folders; missing ones are made 0755), or a file that cannot be written. A helper or
// job description of another user's in folders of the system's own is replaced. A daemon
// already running keeps running. Synchronous; any thread.
class SimJobBless : public JobBless {
 public:
  // The points between the steps of an installation, in order, where a test seam may stop it.
  enum class Step {
    authorized = 1,         // nothing written yet
    foldersReady,           // the system root's folders exist
    leftoversRemoved,       // temporary files of interrupted installations are gone
    jobDescriptionWritten,  // the new job description is on disk under a temporary name
    jobDescriptionInPlace,  // ... and renamed into place
    helperWritten,          // the helper's copy is on disk under a temporary name
    helperInPlace,          // ... and renamed into place: installed
  };
  static constexpr int kStepCount = static_cast<int>(Step::helperInPlace);
  // Runs at each step of every installation, on the installing thread (for tests: to stop or
  // slow the installation there).
  using Seam = std::function<void(Step)>;

  // Keys of the job description.
  static constexpr std::string_view kLabelKey = "Label";
  static constexpr std::string_view kProgramKey = "Program";
  static constexpr std::string_view kProgramArgumentsKey = "ProgramArguments";
  static constexpr std::string_view kMachServicesKey = "MachServices";
  static constexpr std::string_view kClientUserIdKey = "ClientUserID";
  static constexpr std::string_view kCoreLibraryPathKey = "CoreLibraryPath";
  static constexpr std::string_view kUpdatePublicKeyKey = "UpdatePublicKey";

  static constexpr std::string_view kBlessRight = "com.apple.ServiceManagement.blesshelper";

  // Descriptions of the failures.
  static constexpr std::string_view kDomainNotSupported =
      "The operation could not be completed because the domain is not supported.";
  static constexpr std::string_view kNotAuthorized =
      "The operation could not be completed because the authorization was not granted.";
  static constexpr std::string_view kNoBundle =
      "The operation could not be completed because the application bundle was not found.";
  static constexpr std::string_view kHelperMissingPrefix =
      "The operation could not be completed because the application bundle holds no helper "
      "tool named ";
  static constexpr std::string_view kWriteFailedPrefix =
      "The operation could not be completed because the helper tool could not be installed: ";

  // `clientUserId` is the user id of the application; `updatePublicKeyHex` the key the daemon
  // verifies installers against. `root`, `authorization` and `mainBundle` outlive this.
  SimJobBless(const SystemRoot& root, const SimAuthorization& authorization,
              const Bundle& mainBundle, uid_t clientUserId, std::string updatePublicKeyHex,
              Seam seam = {});

  bool bless(JobDomain domain, const std::string& label, AuthorizationRef authorization,
             JobBlessError* error) override;

  // True when R/Library/LaunchDaemons/<label>.plist reads as a property list whose Label is
  // `label`, in the system domain, and the service manager would load it: the description, the
  // helper file when there is one, and every folder from the system root down to them are
  // trusted (TrustedPath). A job refused for that writes one diagnostic line saying why.
  bool jobInstalled(JobDomain domain, const std::string& label) const override;

 private:
  const SystemRoot& root_;
  const SimAuthorization& authorization_;
  const Bundle& bundle_;
  const uid_t clientUserId_;
  const std::string updatePublicKeyHex_;
  const Seam seam_;
};

}  // namespace tvx::sim
