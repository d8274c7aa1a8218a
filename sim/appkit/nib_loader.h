#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/application.h"
#include "channel/result.h"
#include "platform/class_registry.h"

namespace tvx::sim {

// The objects of a main interface file, made but not yet connected.
struct Nib {
  struct Window {
    std::shared_ptr<NSWindow> window;
    bool visibleAtLaunch = false;
  };
  std::shared_ptr<NSApplicationDelegate> delegate;
  std::vector<Window> windows;
};

// Loads the stand-in of a main interface file: a JSON object
//
//   {"delegate": {"class": "AppDelegate"},
//    "windows": [{"class": "MainWindow", "title": "Tarvenix", "visible": true,
//                 "frame": {"x": 240, "y": 180, "width": 800, "height": 600},
//                 "styleMask": ["titled", "closable", "miniaturizable", "resizable"]}]}
//
// "delegate" and "windows" may be missing. A window's "frame" is its content rectangle, given
// to the class's designated initializer; "title" defaults to empty, "visible" to false,
// "styleMask" to all four styles. Classes are looked up in the registry; an unknown class, a
// field of the wrong type or a file that is not such an object is an error.
class NibLoader {
 public:
  static constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;

  static Result<Nib, std::string> loadFile(const std::filesystem::path& path,
                                           const ClassRegistry& registry);
  static Result<Nib, std::string> parse(std::string_view json, const ClassRegistry& registry);

  // Connects the objects as the application machinery does: the delegate becomes the
  // application's, every window is listed and then told awakeFromNib in file order, and the
  // windows visible at launch come to the front, the last of them key.
  static void connect(Nib nib, Application& application);
};

}  // namespace tvx::sim
