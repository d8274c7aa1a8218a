#include "appkit/application_main.h"

#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "appkit/application.h"
#include "appkit/instance_lock.h"
#include "appkit/launch_context.h"
#include "appkit/launch_options.h"
#include "appkit/nib_loader.h"
#include "engine/app_socket_server.h"
#include "engine/engine.h"
#include "platform/ns_application_main.h"
#include "runtime/diagnostic.h"
#include "runtime/standard_streams.h"
#include "runtime/trusted_path.h"

namespace tvx::sim {

namespace {

std::atomic<LaunchContext*> published{nullptr};

int fail(int status, const std::string& line) {
  diagnostic(line);
  return status;
}

}  // namespace

LaunchContext* LaunchContext::current() {
  return published.load(std::memory_order_acquire);
}

void LaunchContext::publish(LaunchContext* context) {
  published.store(context, std::memory_order_release);
}

int runApplication(int argc, char* argv[], const MainBundle& bundle, ClassRegistry& registry) {
  auto parsed = LaunchOptions::parse(argc, argv, SystemRoot::defaultRoot());
  if (!parsed.ok()) {
    const auto& error = parsed.error();
    if (error.exitStatus == 0) {
      std::fputs(error.text.c_str(), stdout);
      std::fflush(stdout);
      return 0;
    }
    std::fputs(error.text.c_str(), stderr);
    std::fflush(stderr);
    return error.exitStatus;
  }
  LaunchOptions options = parsed.value();
  if (!options.output.empty()) {
    // Before anything is written, so that every line of this run goes there.
    if (auto error = StandardStreams::sendToFile(options.output)) return fail(1, *error);
  }

  SystemRoot root(options.systemRoot);
  std::string refusal;
  try {
    root.createRoot();
    // The machine's files are the administrator's: in a system root that another user owns or
    // can write, that user could place a helper for root to run, or a socket to listen in on.
    refusal = TrustedPath::checkRoot(root.root());
    if (refusal.empty()) root.createFolders();
  } catch (const std::filesystem::filesystem_error& error) {
    return fail(1, "cannot prepare the system root " + root.root().string() + ": " +
                       error.code().message());
  }
  if (!refusal.empty()) return fail(1, "refusing the system root: " + refusal);

  if (!bundle.isBundle()) return fail(1, "the executable is not inside an application bundle");
  if (bundle.infoError()) return fail(1, *bundle.infoError());
  auto principalClass = bundle.infoString("NSPrincipalClass");
  auto mainNib = bundle.infoString("NSMainNibFile");
  if (!principalClass) return fail(1, "Info.plist names no NSPrincipalClass");
  if (!mainNib) return fail(1, "Info.plist names no NSMainNibFile");

  // Held for the whole life of the process, before the socket is touched.
  auto lock = InstanceLock::acquire(root.appLock());
  if (!lock.ok()) {
    if (lock.error().heldElsewhere) {
      return fail(1, "already running on the system root " + root.root().string());
    }
    return fail(1, lock.error().text);
  }

  ::signal(SIGPIPE, SIG_IGN);

  // The platform's long-lived objects: kept until the process ends, or dropped whole when the
  // launch fails.
  auto context = std::make_unique<LaunchContext>(options, bundle, std::move(lock.value()));
  Engine::install(&context->engine);
  LaunchContext::publish(context.get());
  auto abandon = [&context](int status, const std::string& line) {
    LaunchContext::publish(nullptr);
    Engine::install(nullptr);
    context.reset();
    return fail(status, line);
  };

  if (!registry.applications.contains("NSApplication")) {
    registry.applications.registerClass("NSApplication",
                                        [] { return std::make_shared<Application>(); });
  }
  if (!registry.windows.contains("NSWindow")) {
    registry.windows.registerClass("NSWindow", [](NSRect rect, NSWindowStyleMask style,
                                                  NSBackingStoreType backing, bool defer) {
      return std::make_shared<NSWindow>(rect, style, backing, defer);
    });
  }

  context->application =
      std::dynamic_pointer_cast<Application>(registry.applications.make(*principalClass));
  if (!context->application) {
    return abandon(1, "no application class named \"" + *principalClass + "\"");
  }
  Application* app = context->application.get();
  // A quit takes the app's socket file with it (the lock, held until the process ends, keeps
  // any other instance from having put its own there), so that no client takes it for a
  // running app; the connections still open end with the process.
  app->setExit([socket = context->systemRoot.appSocket()](int status) {
    std::error_code ignored;
    std::filesystem::remove(socket, ignored);
    std::fflush(nullptr);
    std::_Exit(status);
  });

  // SIGTERM and SIGINT quit as the Quit menu item does, once the main queue runs.
  context->signals =
      std::make_unique<asio::signal_set>(context->mainQueue.context(), SIGTERM, SIGINT);
  context->signals->async_wait([app](const asio::error_code& error, int) {
    if (!error) app->terminate(nullptr);
  });

  auto nib = NibLoader::loadFile(*bundle.resourcePath() / (*mainNib + ".json"), registry);
  if (!nib.ok()) return abandon(1, "cannot load the main interface file: " + nib.error());
  NibLoader::connect(std::move(nib.value()), *app);

  // The windows have woken: the UI layer may connect now.
  AsioMainQueue* queue = &context->mainQueue;
  AppSocketServer::Settings settings;
  settings.allowedUid = ::geteuid();
  auto server = AppSocketServer::open(
      context->systemRoot.appSocket(), context->engine.messenger(),
      [queue, app](WindowServerEvent event, EventReceipt receipt) {
        // The receipt goes with the task, once the event has been handled.
        queue->post([app, event = std::move(event), receipt = std::move(receipt)] {
          app->handleEvent(event);
        });
      },
      std::move(settings));
  if (!server.ok()) return abandon(1, server.error());
  context->server = std::move(server.value());

  LaunchContext* running = context.release();  // lives until the process ends
  running->mainQueue.run();
  return 0;
}

}  // namespace tvx::sim

namespace tvx {

int NSApplicationMain(int argc, char* argv[]) {
  static const sim::MainBundle* bundle = new sim::MainBundle(sim::MainBundle::ofThisProcess());
  int status = sim::runApplication(argc, argv, *bundle, ClassRegistry::shared());
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tvx
