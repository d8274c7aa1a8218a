#pragma once

#include "platform/class_registry.h"

namespace tvx {

// Makes the application's own classes ("AppDelegate", "MainWindow") known to the runtime by
// name, for the main interface file. Called once, before NSApplicationMain.
void registerApplicationClasses(ClassRegistry& registry);

}  // namespace tvx
