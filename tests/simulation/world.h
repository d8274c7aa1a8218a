#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helper/helper_platform.h"
#include "helper/installation_gate.h"
#include "helper_model.h"
#include "network_model.h"
#include "observer.h"
#include "platform/ns_window.h"
#include "platform_model.h"
#include "random.h"
#include "scheduler.h"
#include "swarm.h"
#include "trace.h"

namespace tvx {
class VPNPlugin;
class NSApplicationDelegate;
}  // namespace tvx

namespace tvx::simulation {

// One seed's machine: the scheduler and its queues, a model of every port the host reaches,
// and the host itself, launched as the application machinery launches it (the delegate and the
// main window from the main interface file, the window's wake-up). The host's process-wide
// objects (the platform's accessors, the shared bridge, the engine's view controller, the
// plugins) are bound to the current world, so every seed builds a fresh host.
class World {
 public:
  static constexpr const char* kVpnChannel = "com.tarvenix.app/vpn";
  static constexpr const char* kUpdateChannel = "com.tarvenix.app/inAppUpdate";

  World(Random& random, Trace& trace, const Swarm& swarm, Observer& observer);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The world the host's process-wide objects are bound to.
  static World& current();

  // What NSApplicationMain does: the delegate and the main window from the main interface file,
  // then the window's wake-up (plugins, both channels).
  void launch();
  // The window server's events; quit ends the application (the termination path runs).
  void quit();
  struct Reopened {
    bool hadVisible = false;
    bool answer = false;
    bool allVisibleAfter = false;
    int activations = 0;
    std::size_t windows = 0;
  };
  Reopened reopen();
  // Hides every window; the delegate's answer to whether the application should end.
  bool closeWindows();
  // A universal link (or an activity without one); the delegate's answer.
  bool openUrl(const std::optional<std::string>& link);
  bool ended() const { return ended_; }

  // The process-wide bridge, made on first request from this world's ports.
  std::shared_ptr<VPNPlugin> sharedBridge();
  // The helper client's ports of this world's process, with its one installation gate.
  HelperPlatform helperPlatform();

  // The process ends: the platform lets go of every handler and reply it holds, the host's
  // objects go, and every task left is dropped.
  void teardown();

  Random& random;
  Trace& trace;
  const Swarm swarm;
  Observer& observer;
  Census census;
  Scheduler scheduler;
  const int mainQueue;
  const int systemQueue;   // the platform's own work: launches, status moves, faults
  const int networkQueue;  // the network extension's completions
  bool faulty = true;      // faults may happen (the first phase)

  ModelMainQueue mainQueuePort{*this};
  ModelConsole console{*this};
  ModelSystemLog systemLog{*this};
  ModelBundle bundle;
  ModelFiles files{*this};
  ModelLoader loader{*this};
  ModelProcess process;
  ModelCoreLibrary core;
  ModelSemaphores semaphores{*this};
  ModelAuthorization authorization{*this};
  ModelJobBless jobBless{*this};
  HelperModel helper{*this};
  NetworkModel network{*this};
  ModelMessenger messenger{*this};
  ModelDeepLink deepLink{*this};
  ModelApplication application;
  InstallationGate installations{semaphores};
  std::vector<std::string> pluginsRegistered;

  // Windows made by the main interface file, and the delegate.
  std::shared_ptr<NSWindow> mainWindow;

 private:
  std::shared_ptr<VPNPlugin> bridge_;
  bool ended_ = false;
  World* previous_;
};

}  // namespace tvx::simulation
