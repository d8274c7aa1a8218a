#include "security/sim_job_bless.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>

#include "security/atomic_file.h"

namespace tvx::sim {

namespace {

bool fail(JobBlessError* error, std::string description) {
  if (error != nullptr) error->localizedDescription = std::move(description);
  return false;
}

void setString(plist_t dict, std::string_view key, const std::string& value) {
  plist_dict_set_item(dict, std::string(key).c_str(), plist_new_string(value.c_str()));
}

std::string jobDescription(const std::string& label, const std::string& program,
                           const std::string& socket, uid_t clientUserId,
                           const std::string& coreLibraryPath, const std::string& publicKey) {
  plist_t dict = plist_new_dict();
  setString(dict, SimJobBless::kLabelKey, label);
  setString(dict, SimJobBless::kProgramKey, program);
  plist_t arguments = plist_new_array();
  for (const std::string& argument : {program, std::string("--socket"), socket}) {
    plist_array_append_item(arguments, plist_new_string(argument.c_str()));
  }
  plist_dict_set_item(dict, std::string(SimJobBless::kProgramArgumentsKey).c_str(), arguments);
  plist_t services = plist_new_dict();
  plist_dict_set_item(services, label.c_str(), plist_new_bool(1));
  plist_dict_set_item(dict, std::string(SimJobBless::kMachServicesKey).c_str(), services);
  plist_dict_set_item(dict, std::string(SimJobBless::kClientUserIdKey).c_str(),
                      plist_new_uint(clientUserId));
  setString(dict, SimJobBless::kCoreLibraryPathKey, coreLibraryPath);
  setString(dict, SimJobBless::kUpdatePublicKeyKey, publicKey);
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  std::string text(xml != nullptr ? xml : "", xml != nullptr ? length : 0);
  plist_to_xml_free(xml);
  plist_free(dict);
  return text;
}

}  // namespace

SimJobBless::SimJobBless(const SystemRoot& root, const SimAuthorization& authorization,
                         const Bundle& mainBundle, uid_t clientUserId,
                         std::string updatePublicKeyHex)
    : root_(root),
      authorization_(authorization),
      bundle_(mainBundle),
      clientUserId_(clientUserId),
      updatePublicKeyHex_(std::move(updatePublicKeyHex)) {}

bool SimJobBless::bless(JobDomain domain, const std::string& label, AuthorizationRef reference,
                        JobBlessError* error) {
  if (domain != JobDomain::systemLaunchd) return fail(error, std::string(kDomainNotSupported));
  if (!authorization_.holdsRight(reference, kBlessRight)) {
    return fail(error, std::string(kNotAuthorized));
  }
  std::optional<std::string> bundlePath = bundle_.bundlePath();
  if (!bundlePath) return fail(error, std::string(kNoBundle));
  if (label.empty() || label.find('/') != std::string::npos || label == "." || label == "..") {
    return fail(error, std::string(kHelperMissingPrefix) + "\"" + label + "\".");
  }
  std::filesystem::path source =
      std::filesystem::path(*bundlePath) / "Contents/Library/LaunchServices" / label;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(error, std::string(kHelperMissingPrefix) + "\"" + label + "\".");
  }

  try {
    root_.createFolders();
  } catch (const std::filesystem::filesystem_error& e) {
    return fail(error, std::string(kWriteFailedPrefix) + e.what());
  }
  std::filesystem::path installed = root_.root() / "Library/PrivilegedHelperTools" / label;
  std::filesystem::path description = root_.root() / "Library/LaunchDaemons" / (label + ".plist");
  if (std::string failure = copyFileAtomically(source, installed, 0755); !failure.empty()) {
    return fail(error, std::string(kWriteFailedPrefix) + failure);
  }
  std::string coreLibraryPath = bundle_.privateFrameworksPath().value_or("") + "/core.dylib";
  std::string plist = jobDescription(label, installed.string(), root_.helperSocket().string(),
                                     clientUserId_, coreLibraryPath, updatePublicKeyHex_);
  if (std::string failure = writeFileAtomically(description, plist, 0644); !failure.empty()) {
    return fail(error, std::string(kWriteFailedPrefix) + failure);
  }
  return true;
}

}  // namespace tvx::sim
