#include "engine/engine.h"

#include <cstdio>
#include <cstdlib>

#include "channel/engine_view_controller.h"
#include "runtime/diagnostic.h"

namespace tvx::sim {

namespace {
BinaryMessenger* installed = nullptr;
}  // namespace

BinaryMessenger& Engine::currentMessenger() {
  if (installed == nullptr) {
    diagnostic("engine: a view controller was made before an engine was installed");
    std::abort();
  }
  return *installed;
}

void Engine::install(Engine* engine) {
  installed = engine != nullptr ? &engine->messenger() : nullptr;
}

void Engine::installMessenger(BinaryMessenger* messenger) {
  installed = messenger;
}

}  // namespace tvx::sim

namespace tvx {

// The framework side of the engine's view controller: made with no arguments, it speaks over
// the messenger of the process's engine.
EngineViewController::EngineViewController()
    : EngineViewController(sim::Engine::currentMessenger()) {}

}  // namespace tvx
