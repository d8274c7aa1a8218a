#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>

#include "appkit/application.h"
#include "appkit/instance_lock.h"
#include "appkit/launch_options.h"
#include "bundle/main_bundle.h"
#include "engine/app_socket_server.h"
#include "engine/engine.h"
#include "runtime/asio_main_queue.h"
#include "runtime/system_root.h"

namespace tvx::sim {

// What the simulated platform set up when the application launched, for the rest of the
// simulated system: the options of the command line (the authorization answer among them), the
// system root, the main bundle, the main queue, the engine and the application object. Made
// once by NSApplicationMain before the main interface file loads, and kept until the process
// ends.
class LaunchContext {
 public:
  LaunchContext(LaunchOptions launchOptions, const MainBundle& mainBundle, InstanceLock lock)
      : options(std::move(launchOptions)),
        systemRoot(options.systemRoot),
        bundle(mainBundle),
        engine(mainQueue),
        lock_(std::move(lock)) {}

  const LaunchOptions options;
  const SystemRoot systemRoot;
  const MainBundle& bundle;
  AsioMainQueue mainQueue;
  Engine engine;
  std::shared_ptr<Application> application;   // set once the principal class has been made
  std::unique_ptr<AppSocketServer> server;    // set once the windows have woken
  std::unique_ptr<asio::signal_set> signals;  // SIGTERM and SIGINT

  // The context of this process, or null before NSApplicationMain has made it. Readable from
  // any thread once set.
  static LaunchContext* current();
  static void publish(LaunchContext* context);

 private:
  InstanceLock lock_;  // the system root's instance lock, held for life
};

}  // namespace tvx::sim
