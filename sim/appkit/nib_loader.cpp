/*
 * Builds the delegate and windows described by a JSON file and hands them to the application in
 * two phases. loadFile checks the size, reads the text and passes it to parse, which validates
 * each entry and makes the objects through the class registry. connect then takes the finished Nib
 * and attaches it. Because parse never touches the application, a bad file is reported before
 * anything is connected. Errors travel up as text, and each level puts its place in front: the
 * file, then the window, then the field.
 */
#include "appkit/nib_loader.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "appkit/window_state.h"

namespace tvx::sim {

namespace {

using nlohmann::json;

// Reads the four numbers in the fixed order x, y, width, height, so values[2] and values[3] are
// the size checked at the end. Whole numbers and fractions are both taken as doubles. A zero width
// or height passes, as does a negative x or y.
Result<NSRect, std::string> readFrame(const json& frame) {
  if (!frame.is_object()) return std::string("\"frame\" is not an object");
  double values[4];
  const char* names[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = frame.find(names[i]);
    if (it == frame.end() || !it->is_number()) {
      return std::string("\"frame\" needs a number \"") + names[i] + "\"";
    }
    values[i] = it->get<double>();
    if (!std::isfinite(values[i])) return std::string("\"frame\" holds a number out of range");
  }
  if (values[2] < 0 || values[3] < 0) return std::string("\"frame\" has a negative size");
  return NSRect{values[0], values[1], values[2], values[3]};
}

// Starts from borderless and adds one flag per name, so order and repeats make no difference. An
// empty list is valid and yields a borderless window.
Result<NSWindowStyleMask, std::string> readStyle(const json& style) {
  if (!style.is_array()) return std::string("\"styleMask\" is not a list");
  NSWindowStyleMask mask = NSWindowStyleMaskBorderless;
  for (const auto& item : style) {
    if (!item.is_string()) return std::string("\"styleMask\" holds something other than text");
    const auto& name = item.get_ref<const std::string&>();
    if (name == "titled") {
      mask |= NSWindowStyleMaskTitled;
    } else if (name == "closable") {
      mask |= NSWindowStyleMaskClosable;
    } else if (name == "miniaturizable") {
      mask |= NSWindowStyleMaskMiniaturizable;
    } else if (name == "resizable") {
      mask |= NSWindowStyleMaskResizable;
    } else {
      return "unknown style \"" + name + "\"";
    }
  }
  return mask;
}

// Gives nothing both for a missing "class" and for one that is not text; the callers report the
// two cases with one message.
std::optional<std::string> readClass(const json& object) {
  auto it = object.find("class");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Checks the fields before the registry is asked for a window, so no window object is constructed
// from a description with a bad field. `where` is the prefix of each error, such as "window 2".
Result<Nib::Window, std::string> readWindow(const json& object, const ClassRegistry& registry,
                                            const std::string& where) {
  if (!object.is_object()) return where + " is not an object";
  auto className = readClass(object);
  if (!className) return where + " needs a text \"class\"";
  auto frameIt = object.find("frame");
  if (frameIt == object.end()) return where + " needs a \"frame\"";
  auto frame = readFrame(*frameIt);
  if (!frame.ok()) return where + ": " + frame.error();
  // These four styles hold only when "styleMask" is absent. A list that is present replaces them
  // entirely: ["titled"] gives a window that is titled and nothing else.
  NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                            NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
  if (auto it = object.find("styleMask"); it != object.end()) {
    auto read = readStyle(*it);
    if (!read.ok()) return where + ": " + read.error();
    style = read.value();
  }
  std::string title;
  if (auto it = object.find("title"); it != object.end()) {
    if (!it->is_string()) return where + ": \"title\" is not a text";
    title = it->get<std::string>();
  }
  bool visible = false;
  if (auto it = object.find("visible"); it != object.end()) {
    if (!it->is_boolean()) return where + ": \"visible\" is not true or false";
    visible = it->get<bool>();
  }
  // Asked separately from make so that an unknown class name and a known class that produced no
  // window get different messages.
  if (!registry.windows.contains(*className)) {
    return where + ": no window class named \"" + *className + "\"";
  }
  auto window =
      registry.windows.make(*className, frame.value(), style, NSBackingStoreType::buffered, false);
  if (!window) return where + ": class \"" + *className + "\" made no window";
  // The title is set afterwards because the constructor arguments carry none.
  window->setTitle(std::move(title));
  return Nib::Window{std::move(window), visible};
}

}  // namespace

Result<Nib, std::string> NibLoader::loadFile(const std::filesystem::path& path,
                                             const ClassRegistry& registry) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  if (error) return path.string() + ": " + error.message();
  // Checked before the read, so an oversized file is never loaded into memory. Exactly 1 MiB is
  // still accepted.
  if (size > kMaxFileSize) return path.string() + ": larger than 1 MiB";
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return path.string() + ": cannot be read";
  auto nib = parse(text, registry);
  if (!nib.ok()) return path.string() + ": " + nib.error();
  return nib;
}

// Stops at the first error. The delegate and windows made up to then are held by the local nib,
// which drops its references on return.
Result<Nib, std::string> NibLoader::parse(std::string_view text, const ClassRegistry& registry) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before any other use of root.
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::string("not valid JSON");
  if (!root.is_object()) return std::string("not a JSON object");
  Nib nib;
  if (auto it = root.find("delegate"); it != root.end()) {
    if (!it->is_object()) return std::string("\"delegate\" is not an object");
    auto className = readClass(*it);
    if (!className) return std::string("\"delegate\" needs a text \"class\"");
    nib.delegate = registry.delegates.make(*className);
    if (!nib.delegate) return "no delegate class named \"" + *className + "\"";
  }
  if (auto it = root.find("windows"); it != root.end()) {
    if (!it->is_array()) return std::string("\"windows\" is not a list");
    for (std::size_t i = 0; i < it->size(); ++i) {
      // Messages count windows from 1, so the entry at index 0 is reported as "window 1".
      auto window = readWindow((*it)[i], registry, "window " + std::to_string(i + 1));
      if (!window.ok()) return window.error();
      nib.windows.push_back(std::move(window.value()));
    }
  }
  return nib;
}

// Uses three separate passes on purpose. Each window is added before the first one wakes, so an
// awakeFromNib can rely on the others being there, and no window is shown until all have woken.
// Merging the loops would break both. A nib without a delegate leaves the application's current
// one in place.
void NibLoader::connect(Nib nib, Application& application) {
  if (nib.delegate) application.setDelegate(std::move(nib.delegate));
  for (const auto& entry : nib.windows) application.addWindow(entry.window);
  for (const auto& entry : nib.windows) entry.window->awakeFromNib();
  for (const auto& entry : nib.windows) {
    if (entry.visibleAtLaunch) entry.window->makeKeyAndOrderFront(nullptr);
  }
}

}  // namespace tvx::sim
