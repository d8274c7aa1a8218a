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

  // The installed engine. A view controller made with no engine installed is a fault of the
  // program: it is reported on standard error and the process aborts. Main thread.
  static Engine& current();
  // Installs `engine` (it must outlive every view controller made from it); null uninstalls.
  // Main thread.
  static void install(Engine* engine);

 private:
  EngineMessenger messenger_;
};

}  // namespace tvx::sim
