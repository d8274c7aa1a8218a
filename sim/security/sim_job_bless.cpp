/*
 * Installs a helper program and its job description under the simulated system root, and tells
 * later whether a job would be loaded from there. Installation goes through refusals that write
 * nothing, then folder creation and trust checks, clean-up of old temporary files, and two staged
 * replacements in a fixed order, with a seam called between the steps. The later query relies on
 * no earlier result: it checks the paths again and parses the description from disk.
 */
#include "security/sim_job_bless.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/atomic_file.h"
#include "runtime/diagnostic.h"
#include "runtime/trusted_path.h"

namespace tvx::sim {

namespace {

// Returns false so that a caller can report and leave in one statement; `error` may be null.
bool fail(JobBlessError* error, std::string description) {
  if (error != nullptr) error->localizedDescription = std::move(description);
  return false;
}

// Whether something, a link included, has the name `path`.
bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void setString(plist_t dict, std::string_view key, const std::string& value) {
  // The dictionary takes ownership of the new node, so freeing the dictionary releases it. The key
  // goes through a std::string because a string_view need not end in a NUL.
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
  // If no XML came back, `xml` is still null and the text is empty; a std::string must not be
  // built from a null pointer.
  std::string text(xml != nullptr ? xml : "", xml != nullptr ? length : 0);
  plist_to_xml_free(xml);
  plist_free(dict);
  return text;
}

}  // namespace

SimJobBless::SimJobBless(const SystemRoot& root, const SimAuthorization& authorization,
                         const Bundle& mainBundle, uid_t clientUserId,
                         std::string updatePublicKeyHex, Seam seam)
    : root_(root),
      authorization_(authorization),
      bundle_(mainBundle),
      clientUserId_(clientUserId),
      updatePublicKeyHex_(std::move(updatePublicKeyHex)),
      seam_(std::move(seam)) {}

bool SimJobBless::bless(JobDomain domain, const std::string& label, AuthorizationRef reference,
                        JobBlessError* error) {
  if (domain != JobDomain::systemLaunchd) return fail(error, std::string(kDomainNotSupported));
  if (!authorization_.holdsRight(reference, kBlessRight)) {
    return fail(error, std::string(kNotAuthorized));
  }
  std::optional<std::string> bundlePath = bundle_.bundlePath();
  if (!bundlePath) return fail(error, std::string(kNoBundle));
  // The label becomes a component of the paths below, so it must not lead out of its folder: ".."
  // would turn the source into Contents/Library.
  if (label.empty() || label.find('/') != std::string::npos || label == "." || label == "..") {
    return fail(error, std::string(kHelperMissingPrefix) + "\"" + label + "\".");
  }
  std::filesystem::path source =
      std::filesystem::path(*bundlePath) / "Contents/Library/LaunchServices" / label;
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted as the helper.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(error, std::string(kHelperMissingPrefix) + "\"" + label + "\".");
  }

  auto reached = [this](Step step) {
    if (seam_) seam_(step);
  };
  reached(Step::authorized);
  try {
    // Comes before the trust check, which reports a missing folder as a failure.
    root_.createFolders();
  } catch (const std::filesystem::filesystem_error& e) {
    return fail(error, std::string(kWriteFailedPrefix) + e.what());
  }
  std::filesystem::path installed = root_.root() / "Library/PrivilegedHelperTools" / label;
  std::filesystem::path description = root_.root() / "Library/LaunchDaemons" / (label + ".plist");
  // Nothing is written where another user could change it afterwards.
  for (const auto& folder : {installed.parent_path(), description.parent_path()}) {
    std::string untrusted = TrustedPath::check(root_.root(), folder, TrustedPath::Kind::folder);
    if (!untrusted.empty()) return fail(error, std::string(kWriteFailedPrefix) + untrusted);
  }
  reached(Step::foldersReady);
  // Must precede the staging below, whose temporary files have names of the same shape and would
  // be removed too.
  removeStaleTemporaries(description);
  removeStaleTemporaries(installed);
  reached(Step::leftoversRemoved);

  // The job description goes first: the helper file is the last thing to appear, so a helper
  // file always has its job description beside it.
  std::string coreLibraryPath = bundle_.privateFrameworksPath().value_or("") + "/core.dylib";
  std::string plist = jobDescription(label, installed.string(), root_.helperSocket().string(),
                                     clientUserId_, coreLibraryPath, updatePublicKeyHex_);
  // From here an early return removes the temporary file through the StagedFile's destructor; a
  // killed process leaves it for the clean-up of the next call.
  auto stagedDescription = StagedFile::write(description, plist, 0644);
  if (!stagedDescription)
    return fail(error, std::string(kWriteFailedPrefix) + stagedDescription.error());
  reached(Step::jobDescriptionWritten);
  if (std::string failure = stagedDescription.value().commit(); !failure.empty()) {
    return fail(error, std::string(kWriteFailedPrefix) + failure);
  }
  reached(Step::jobDescriptionInPlace);
  // A failure from here on leaves the new job description in place, beside the previous helper if
  // there was one.
  auto stagedHelper = StagedFile::copy(source, installed, 0755);
  if (!stagedHelper) return fail(error, std::string(kWriteFailedPrefix) + stagedHelper.error());
  reached(Step::helperWritten);
  if (std::string failure = stagedHelper.value().commit(); !failure.empty()) {
    return fail(error, std::string(kWriteFailedPrefix) + failure);
  }
  reached(Step::helperInPlace);
  return true;
}

bool SimJobBless::jobInstalled(JobDomain domain, const std::string& label) const {
  if (domain != JobDomain::systemLaunchd || label.empty() || label.find('/') != std::string::npos) {
    return false;
  }
  std::filesystem::path description = root_.root() / "Library/LaunchDaemons" / (label + ".plist");
  std::filesystem::path program = root_.root() / "Library/PrivilegedHelperTools" / label;
  // The service manager loads no job that another user could have changed: its description,
  // its program when there is one, and every folder above them, up to the system root.
  // A missing description is an installation cut short: the host says so itself.
  if (!present(description)) return false;
  std::string untrusted = TrustedPath::check(root_.root(), description, TrustedPath::Kind::file);
  // The program is examined only when something has its name, because check() would report a
  // missing one as a failure. A link counts as something, and is then refused.
  if (untrusted.empty() && present(program)) {
    untrusted = TrustedPath::check(root_.root(), program, TrustedPath::Kind::file);
  }
  if (!untrusted.empty()) {
    diagnostic("service management: " + label + " is not loaded: " + untrusted);
    return false;
  }
  // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO, and O_NOFOLLOW
  // makes it fail on a link. The fstat below then looks at what was really opened.
  int fd = ::open(description.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string contents;
  struct stat st {};
  constexpr off_t kMaxSize = 1 << 20;  // a job description is a few hundred bytes
  // A file over 1 MiB (1048576 bytes), or one that is not regular, leaves `contents` empty, which
  // ends in false.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSize) {
    contents.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < contents.size()) {
      ssize_t n = ::read(fd, contents.data() + got, contents.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // Also reached when the file has shrunk since fstat; the resize after the loop then drops
      // the unfilled tail.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    contents.resize(got);
  }
  ::close(fd);
  if (contents.empty()) return false;
  plist_t dict = nullptr;
  plist_from_memory(contents.data(), static_cast<std::uint32_t>(contents.size()), &dict);
  bool labelled = false;
  if (dict != nullptr && plist_get_node_type(dict) == PLIST_DICT) {
    // The item still belongs to `dict` and is not freed separately, unlike the string, which
    // plist_get_string_val allocates for the caller.
    plist_t item = plist_dict_get_item(dict, std::string(kLabelKey).c_str());
    if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
      char* value = nullptr;
      plist_get_string_val(item, &value);
      // The file's name is not enough: a.plist whose Label is b does not count as job a.
      labelled = value != nullptr && label == value;
      std::free(value);
    }
  }
  if (dict != nullptr) plist_free(dict);
  return labelled;
}

}  // namespace tvx::sim
