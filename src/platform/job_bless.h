#pragma once

#include <string>

#include "platform/authorization.h"

namespace tvx {

// Where a privileged job is installed; the system launchd domain is the only one used.
enum class JobDomain { systemLaunchd };

// The error a failed blessing reports.
struct JobBlessError {
  std::string localizedDescription;
};

// The service-management calls that install the privileged helper carried by the main bundle
// (SMJobBless) and read back what is installed (SMJobCopyDictionary). Synchronous on the caller's
// thread; any thread.
class JobBless {
 public:
  virtual ~JobBless() = default;

  // Installs the helper job `label` into `domain` with the rights held by `authorization`.
  // Returns true on success. On failure returns false and, when `error` is not null, stores the
  // reason there.
  virtual bool bless(JobDomain domain, const std::string& label, AuthorizationRef authorization,
                     JobBlessError* error) = 0;

  // Whether `domain` holds a job description for `label` that reads whole and names that label.
  // A helper file without one is a broken installation, not an installed helper.
  virtual bool jobInstalled(JobDomain domain, const std::string& label) const = 0;
};

}  // namespace tvx
