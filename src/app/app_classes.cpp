/*
 * Registers factories, not objects: each lambda builds a new instance when it is called. The
 * strings are the lookup keys, so renaming a class here alone breaks the lookup.
 */
#include "app/app_classes.h"

#include "app/app_delegate.h"
#include "app/main_window.h"

namespace tvx {

void registerApplicationClasses(ClassRegistry& registry) {
  registry.delegates.registerClass("AppDelegate", [] { return std::make_shared<AppDelegate>(); });
  registry.windows.registerClass("MainWindow", [](NSRect rect, NSWindowStyleMask style,
                                                  NSBackingStoreType backing, bool defer) {
    return std::make_shared<MainWindow>(rect, style, backing, defer);
  });
}

}  // namespace tvx
