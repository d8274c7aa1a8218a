// The simulated machine's process-wide objects, as the host reaches them by name. Each is made
// on first use from what NSApplicationMain set up (the launch context) and lives until the
// process ends.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "appkit/launch_context.h"
#include "log/file_system_log.h"
#include "network_extension/sim_network_extension.h"
#include "platform/platform.h"
#include "runtime/diagnostic.h"
#include "runtime/sim_file_system.h"
#include "runtime/stdout_console.h"
#include "runtime/thread_semaphores.h"
#include "security/sim_authorization.h"
#include "security/sim_job_bless.h"
#include "update_public_key.h"
#include "xpc/sim_xpc_connection_factory.h"

namespace tvx::platform {

namespace {

// Ends the process rather than return null, so the accessors that need the launch context use the
// reference unchecked; they must not be called before launch.
sim::LaunchContext& context() {
  sim::LaunchContext* current = sim::LaunchContext::current();
  if (current == nullptr) {
    sim::diagnostic("platform: used before the application was launched");
    std::abort();
  }
  return *current;
}

// dlerror of this process.
class ProcessDynamicLoader : public DynamicLoader {
 public:
  std::optional<std::string> pendingError() override {
    const char* error = ::dlerror();
    // dlerror clears the pending error as it returns it, so a second call gives nothing new. The
    // text is copied because a later dl call may overwrite it.
    if (error == nullptr) return std::nullopt;
    return std::string(error);
  }
};

class ThisProcess : public ProcessInfo {
 public:
  std::int32_t processIdentifier() const override { return static_cast<std::int32_t>(::getpid()); }
};

// authorization() and jobBless() share this one object: a reference created through the first
// would be unknown to the second's check of rights if each had its own.
sim::SimAuthorization& simAuthorization() {
  static auto* authorization =
      new sim::SimAuthorization(context().options.authorization, &systemLog());
  return *authorization;
}

// The test seams of the helper's installation that the command line asked for, if any.
sim::SimJobBless::Seam installationSeam() {
  const sim::LaunchOptions& options = context().options;
  int killAt = options.killDuringInstallation;
  int pause = options.installationStepMilliseconds;
  // Zero means not asked for. The steps are numbered from 1, so with only a pause set no step
  // equals `killAt`.
  if (killAt == 0 && pause == 0) return {};
  return [killAt, pause](sim::SimJobBless::Step step) {
    // The pause comes before the kill: with killAt 3 the process sleeps at steps 1, 2 and 3, then
    // dies at leftoversRemoved. SIGKILL runs no destructors, so a file staged by the chosen step
    // stays behind.
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    if (static_cast<int>(step) == killAt) ::kill(::getpid(), SIGKILL);
  };
}

}  // namespace

MainQueue& mainQueue() {
  return context().mainQueue;
}

Console& standardOutput() {
  // A function-local static is initialised once even when threads race for the first call. The
  // object is held by pointer and not deleted, so no destructor runs at exit while another thread
  // may still use it.
  static auto* console = new sim::StdoutConsole;
  return *console;
}

const Bundle& mainBundle() {
  return context().bundle;
}

FileSystem& defaultFileManager() {
  static auto* files = new sim::SimFileSystem(context().systemRoot);
  return *files;
}

DynamicLoader& dynamicLoader() {
  static auto* loader = new ProcessDynamicLoader;
  return *loader;
}

ProcessInfo& processInfo() {
  static auto* process = new ThisProcess;
  return *process;
}

NetworkExtension& networkExtension() {
  // An absent bundle identifier is passed on as an empty text.
  static auto* extension =
      new sim::SimNetworkExtension(context().systemRoot, context().mainQueue,
                                   context().bundle.bundleIdentifier().value_or(std::string()));
  return *extension;
}

SystemLog& systemLog() {
  static auto* log = new sim::FileSystemLog(context().systemRoot.systemLog(), "Tarvenix");
  return *log;
}

Authorization& authorization() {
  return simAuthorization();
}

JobBless& jobBless() {
  // The first call also makes the authorization object, and with it the system log, if they do not
  // exist yet. The seam and the client's real user id are fixed at that moment.
  static auto* bless =
      new sim::SimJobBless(context().systemRoot, simAuthorization(), context().bundle, ::getuid(),
                           TVX_UPDATE_PUBLIC_KEY_HEX, installationSeam());
  return *bless;
}

XpcConnectionFactory& xpcConnections() {
  static auto* factory = new sim::SimXpcConnectionFactory(context().systemRoot);
  return *factory;
}

Semaphores& semaphores() {
  static auto* semaphores = new sim::ThreadSemaphores;
  return *semaphores;
}

}  // namespace tvx::platform
