#pragma once

#include "engine/engine_messenger.h"
#include "platform/main_queue.h"

namespace tvx::sim {

// The UI engine of this process: its messenger, through which the engine's view controllers
// speak. One engine is installed per process before any view controller is made.
class Engine {
 public:
  explicit Engine(MainQueue& queue) : messenger_(queue) {}

  EngineMessenger& messenger() { return messenger_; }

  // The messenger that view controllers made with no arguments speak over: the installed
  // engine's. A view controller made with nothing installed is a fault of the program: it is
  // reported on standard error and the process aborts. Main thread.
  static BinaryMessenger& currentMessenger();
  // Installs `engine` (it must outlive every view controller made from it); null uninstalls.
  // Main thread.
  static void install(Engine* engine);
  // Installs a messenger of the test's choosing in place of an engine's; null uninstalls.
  static void installMessenger(BinaryMessenger* messenger);

 private:
  EngineMessenger messenger_;
};

}  // namespace tvx::sim
