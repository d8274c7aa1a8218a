/*
 * Works out the application's bundle from the path of its executable and loads the text entries of
 * its Info.plist into a map. forExecutable decides by folder names alone whether there is a
 * bundle, and only then calls readInfo. After that the accessors answer from the stored paths and
 * the map, without going back to the disk. A dictionary that cannot be used does not stop
 * construction: the reason is kept in infoError_ and the map stays empty.
 */
#include "bundle/main_bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace tvx::sim {

namespace {

// Information dictionaries are small; a larger file is refused rather than read.
constexpr std::uintmax_t kMaxInfoSize = 4 * 1024 * 1024;

// plist_t is a plain void pointer, so a unique_ptr needs this deleter to free the whole tree.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

}  // namespace

MainBundle MainBundle::forExecutable(const std::filesystem::path& executablePath) {
  MainBundle bundle;
  bundle.executablePath_ = executablePath;
  std::filesystem::path macOS = executablePath.parent_path();
  std::filesystem::path contents = macOS.parent_path();
  // For /apps/T.app/Contents/MacOS/T the bundle is /apps/T.app. The relative path Contents/MacOS/T
  // fails the last condition, since no folder is left to name the bundle, and counts as an
  // executable outside one.
  if (macOS.filename() == "MacOS" && contents.filename() == "Contents" &&
      !contents.parent_path().empty()) {
    bundle.isBundle_ = true;
    bundle.bundlePath_ = contents.parent_path();
    bundle.readInfo(contents / "Info.plist");
  } else {
    bundle.bundlePath_ = macOS;
  }
  return bundle;
}

MainBundle MainBundle::ofThisProcess() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // If the link cannot be read, the empty path fails the folder test and gives a non-bundle with
  // empty paths.
  return forExecutable(error ? std::filesystem::path() : self);
}

std::optional<std::string> MainBundle::privateFrameworksPath() const {
  if (!isBundle_) return std::nullopt;
  return (bundlePath_ / "Contents/Frameworks").string();
}

std::optional<std::string> MainBundle::builtInPlugInsPath() const {
  if (!isBundle_) return std::nullopt;
  return (bundlePath_ / "Contents/PlugIns").string();
}

std::optional<std::filesystem::path> MainBundle::resourcePath() const {
  if (!isBundle_) return std::nullopt;
  return bundlePath_ / "Contents/Resources";
}

// An entry that is missing and one whose value is not a string look the same here, because
// readInfo stores only strings.
std::optional<std::string> MainBundle::infoString(const std::string& key) const {
  auto it = infoStrings_.find(key);
  if (it == infoStrings_.end()) return std::nullopt;
  return it->second;
}

std::string MainBundle::localizedString(const std::string& key,
                                        const std::string& defaultValue) const {
  (void)key;
  return defaultValue;
}

void MainBundle::readInfo(const std::filesystem::path& plistPath) {
  std::error_code error;
  if (!std::filesystem::exists(plistPath, error)) return;  // a bundle may have none
  std::uintmax_t size = std::filesystem::file_size(plistPath, error);
  if (error) {
    infoError_ = plistPath.string() + ": " + error.message();
    return;
  }
  if (size > kMaxInfoSize) {
    infoError_ = plistPath.string() + ": larger than " + std::to_string(kMaxInfoSize) + " bytes";
    return;
  }
  std::ifstream in(plistPath, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    infoError_ = plistPath.string() + ": cannot be read";
    return;
  }
  plist_t root = nullptr;
  // An empty file is not passed to the parser; root stays null and the file is reported as not a
  // property list.
  if (!data.empty()) plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  // Takes ownership before the checks below, so the tree is freed on every return.
  std::unique_ptr<void, PlistDeleter> owner(root);
  if (root == nullptr) {
    infoError_ = plistPath.string() + ": not a property list";
    return;
  }
  if (plist_get_node_type(root) != PLIST_DICT) {
    infoError_ = plistPath.string() + ": not a dictionary";
    return;
  }
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(root, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iter, &key, &value);
    // The library marks the end of the dictionary with a null key.
    if (key == nullptr) break;
    std::string name(key);
    // The key is a copy the caller must free, as is the text below; both are copied into
    // std::string first. The value node belongs to the tree and must not be freed here.
    std::free(key);
    // Entries of other types, such as booleans, numbers and nested lists, are skipped without an
    // error.
    if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      if (text != nullptr) {
        infoStrings_[name] = text;
        std::free(text);
      }
    }
  }
  // The iterator is a separate allocation that freeing the tree does not cover.
  std::free(iter);
}

}  // namespace tvx::sim
