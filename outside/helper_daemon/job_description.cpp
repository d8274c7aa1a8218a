/*
 * Turns a property list on disk into a JobDescription: the file is opened through openTrusted,
 * read whole into memory and parsed, and three keys are copied out before the parsed tree is
 * freed. Failures to open, read or parse the file, or a root that is not a dictionary, return a
 * text. A missing or wrongly typed key only leaves its field empty, so success does not mean that
 * the fields are filled.
 */
#include "helper_daemon/job_description.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "helper_daemon/trusted_open.h"

namespace tvx::daemon {

namespace {

// 1048576 bytes. The bound also keeps the size within the 32 bits that plist_from_memory takes.
constexpr std::size_t kMaxSize = 1 << 20;

std::optional<std::string> stringItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // The library hands out an allocated copy, which the caller must free.
  std::free(value);
  return text;
}

}  // namespace

Result<JobDescription, std::string> readJobDescription(const std::filesystem::path& path,
                                                       uid_t daemonUser, FileIdentity* identity) {
  auto opened = openTrusted(path.string(), daemonUser);
  if (!opened) return "job description refused: " + opened.error();
  // Taken from the open descriptor, not the path, so the identity describes the very file that is
  // read.
  struct stat st {};
  if (::fstat(opened.value().get(), &st) != 0) return std::string("job description cannot be read");
  std::vector<char> contents;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(opened.value().get(), buffer, sizeof buffer);
    if (n < 0) return std::string("job description cannot be read");
    if (n == 0) break;
    contents.insert(contents.end(), buffer, buffer + n);
    if (contents.size() > kMaxSize) return std::string("job description is too large");
  }
  plist_t dict = nullptr;
  if (!contents.empty()) {
    plist_from_memory(contents.data(), static_cast<std::uint32_t>(contents.size()), &dict);
  }
  if (dict == nullptr) return std::string("job description does not parse");
  if (plist_get_node_type(dict) != PLIST_DICT) {
    plist_free(dict);
    return std::string("job description is not a dictionary");
  }
  JobDescription description;
  description.coreLibraryPath = stringItem(dict, "CoreLibraryPath").value_or("");
  description.updatePublicKeyHex = stringItem(dict, "UpdatePublicKey").value_or("");
  plist_t uid = plist_dict_get_item(dict, "ClientUserID");
  if (uid != nullptr && plist_get_node_type(uid) == PLIST_UINT) {
    std::uint64_t value = 0;
    plist_get_uint_val(uid, &value);
    // The highest uid_t value means "no user" to the system and is left out. Anything above it
    // would wrap in the cast: with a 32-bit uid_t, 4294967296 would become 0, which is root.
    if (value <= static_cast<std::uint64_t>(static_cast<uid_t>(-1)) - 1) {
      description.clientUserId = static_cast<uid_t>(value);
    }
  }
  plist_free(dict);
  if (identity != nullptr) *identity = FileIdentity::of(st);
  return description;
}

}  // namespace tvx::daemon
