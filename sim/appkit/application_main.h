#pragma once

#include "bundle/main_bundle.h"
#include "platform/class_registry.h"

namespace tvx::sim {

// The whole of NSApplicationMain on the simulated machine, with the bundle and the registry
// given: reads the command line, takes the instance lock of the system root, makes the
// principal class, loads the main interface file, opens the app's socket, turns SIGTERM and
// SIGINT into a quit, and runs the main queue. Termination ends the process (status 0). Returns
// only when the launch fails, with the status to exit with, after one line on standard error:
// 1 for a second instance or a broken bundle, 2 for a bad command line.
int runApplication(int argc, char* argv[], const MainBundle& bundle, ClassRegistry& registry);

}  // namespace tvx::sim
