#include "engine/engine.h"

#include <cstdio>
#include <cstdlib>

#include "channel/engine_view_controller.h"

namespace tvx::sim {

namespace {
Engine* installed = nullptr;
}  // namespace

Engine& Engine::current() {
  if (installed == nullptr) {
    std::fprintf(stderr, "engine: a view controller was made before an engine was installed\n");
    std::abort();
  }
  return *installed;
}

void Engine::install(Engine* engine) {
  installed = engine;
}

}  // namespace tvx::sim

namespace tvx {

// The framework side of the engine's view controller: made with no arguments, it speaks over
// the messenger of the process's engine.
EngineViewController::EngineViewController()
    : EngineViewController(sim::Engine::currentMessenger()) {}

}  // namespace tvx
