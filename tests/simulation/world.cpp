/*
 * Builds one simulated machine from a seed's choices and drives the host application through
 * launch, window events, links and quitting. Construction makes the new world current and sets the
 * helper and saved configurations before any host code runs. Launch must come before reopening,
 * closing windows or opening a link, because these use the application's delegate without checking
 * it. Teardown releases what the models and the host hold while this world is still current.
 */
#include "world.h"

#include "app/app_classes.h"
#include "platform/class_registry.h"
#include "platform/ns_notification.h"
#include "tunnel/core_library.h"
#include "vpn/vpn_plugin.h"

namespace tvx::simulation {

namespace {

// Worlds nest like a stack: each keeps the one it replaced in previous_ and restores it on
// destruction, so they must be destroyed in reverse order of creation.
World* g_current = nullptr;

}  // namespace

World& World::current() {
  if (g_current == nullptr) {
    std::fputs("simulation: the host asked for the platform outside a run\n", stderr);
    std::abort();
  }
  return *g_current;
}

World::World(Random& random_, Trace& trace_, const Swarm& swarm_, Observer& observer_)
    : random(random_),
      trace(trace_),
      swarm(swarm_),
      observer(observer_),
      scheduler(random_, trace_),
      mainQueue(scheduler.addQueue("main")),
      systemQueue(scheduler.addQueue("system")),
      networkQueue(scheduler.addQueue("network")),
      previous_(g_current) {
  g_current = this;
  scheduler.setPolicy(static_cast<Scheduler::Policy>(swarm.scheduling));
  // Draws here come from the same generator the scheduler was given, so adding or reordering one
  // shifts every later choice for a seed.
  process.pid = static_cast<std::int32_t>(random.between(100, 99999));

  // The helper as the machine has it at the start.
  if (swarm.helperAtStart >= 1) helper.helperFile = true;
  // State 1 leaves only the helper file; state 2 adds the job description, a build and perhaps a
  // running daemon.
  if (swarm.helperAtStart == 2) {
    helper.jobDescription = true;
    static const char* const kOlder[] = {"99", "", "1"};
    static const char* const kSame[] = {"100", "100.0"};
    static const char* const kNewer[] = {"101", "100.1"};
    if (swarm.buildAtStart == 0) {
      // Draws 0 to 2 pick an entry; a draw of 3 leaves installedBuild at its default.
      std::uint64_t i = random.below(4);
      if (i < 3) helper.installedBuild = kOlder[i];
    } else if (swarm.buildAtStart == 1) {
      helper.installedBuild = kSame[random.below(2)];
    } else {
      helper.installedBuild = kNewer[random.below(2)];
    }
    if (swarm.daemonRunningAtStart) helper.reach();
  }

  // The saved configurations.
  auto tarvenix = [](bool enabled, const char* address) {
    SavedConfiguration s;
    s.enabled = enabled;
    s.protocol = TunnelProviderProtocol{std::string(address), false};
    s.description = "Tarvenix";
    return s;
  };
  switch (swarm.configurationsAtStart) {
    case 1:
      network.add(tarvenix(true, NetworkModel::kServerAddress));
      break;
    case 2:
      network.add(tarvenix(false, NetworkModel::kServerAddress));
      break;
    case 3:
      network.add(tarvenix(false, "tarvenix"));
      network.add(tarvenix(true, NetworkModel::kServerAddress));
      break;
    default:
      break;
  }
}

World::~World() {
  // Runs before the pointer is restored, so host code triggered by the release still finds this
  // world through current().
  teardown();
  g_current = previous_;
}

void World::launch() {
  ClassRegistry registry;
  registerApplicationClasses(registry);
  auto delegate = registry.delegates.make("AppDelegate");
  application.setDelegate(delegate);
  mainWindow = registry.windows.make(
      "MainWindow", NSRect{240, 180, 420, 720},
      NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable,
      NSBackingStoreType::buffered, false);
  application.addWindow(mainWindow);
  mainWindow->awakeFromNib();
  mainWindow->setIsVisible(true);
}

void World::quit() {
  if (ended_) return;
  // Set before the delegate is told, so a repeated or nested quit does nothing.
  ended_ = true;
  auto delegate = application.delegate();
  if (delegate)
    delegate->applicationWillTerminate(NSNotification{NSApplicationWillTerminateNotification});
}

World::Reopened World::reopen() {
  Reopened r;
  r.hadVisible = application.hasVisibleWindows();
  int before = application.activations;
  r.answer = application.delegate()->applicationShouldHandleReopen(application, r.hadVisible);
  // Counts only this call's activations: 2 before and 5 after gives 3.
  r.activations = application.activations - before;
  r.windows = application.windows().size();
  r.allVisibleAfter = true;
  for (const auto& window : application.windows()) {
    r.allVisibleAfter = r.allVisibleAfter && window->isVisible();
  }
  return r;
}

bool World::closeWindows() {
  for (const auto& window : application.windows()) window->setIsVisible(false);
  return application.delegate()->applicationShouldTerminateAfterLastWindowClosed(application);
}

bool World::openUrl(const std::optional<std::string>& link) {
  NSUserActivity activity;
  activity.activityType = NSUserActivityTypeBrowsingWeb;
  // Without a link, webpageURL keeps its default and the delegate is still asked.
  if (link) activity.webpageURL = NSURL::URLWithString(*link);
  return application.delegate()->application(application, activity, [] {});
}

std::shared_ptr<VPNPlugin> World::sharedBridge() {
  if (!bridge_) {
    VPNPorts ports;
    ports.mainQueue = &mainQueuePort;
    ports.console = &console;
    ports.bundle = &bundle;
    ports.fileSystem = &files;
    ports.dynamicLoader = &loader;
    ports.networkExtension = &network;
    ports.systemLog = &systemLog;
    ports.coreLibrary = &core;
    ports.helper = helperPlatform();
    // The ports point into this world, so the bridge must not be used after the world is gone.
    bridge_ = VPNPlugin::make(ports);
  }
  return bridge_;
}

HelperPlatform World::helperPlatform() {
  HelperPlatform platform;
  platform.mainQueue = &mainQueuePort;
  platform.console = &console;
  platform.fileSystem = &files;
  platform.authorization = &authorization;
  platform.jobBless = &jobBless;
  platform.xpc = &helper;
  // Each call returns a new struct, but all of them share this one gate.
  platform.installations = &installations;
  return platform;
}

void World::teardown() {
  scheduler.settle();
  helper.dropEverything();
  messenger.clear();
  application.clear();
  mainWindow.reset();
  bridge_.reset();
  // Comes last so that tasks queued by the releases above are dropped too.
  scheduler.clear();
}

}  // namespace tvx::simulation
