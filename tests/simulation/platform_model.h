#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/binary_messenger.h"
#include "channel/method_call.h"
#include "platform/authorization.h"
#include "platform/bundle.h"
#include "platform/console.h"
#include "platform/deep_link.h"
#include "platform/dynamic_loader.h"
#include "platform/file_system.h"
#include "platform/job_bless.h"
#include "platform/main_queue.h"
#include "platform/ns_application.h"
#include "platform/process_info.h"
#include "platform/semaphore.h"
#include "platform/system_log.h"
#include "tunnel/core_library.h"

namespace tvx::simulation {

class World;

// Counts of the platform objects the host holds; every one must be gone once the host is.
struct Census {
  int connections = 0;
  int remoteObjects = 0;
  int managers = 0;
  int sessions = 0;
  int observations = 0;
  int semaphores = 0;
  int total() const {
    return connections + remoteObjects + managers + sessions + observations + semaphores;
  }
};

// The main queue: the scheduler's queue 0. A task posted for now keeps the context of the task
// that posted it; a task for whole seconds later is a timer.
class ModelMainQueue : public MainQueue {
 public:
  explicit ModelMainQueue(World& world) : world_(world) {}
  void post(Task task) override;
  void after(int seconds, Task task) override;

 private:
  World& world_;
};

// Standard output and the system log: every line goes to the oracle.
class ModelConsole : public Console {
 public:
  explicit ModelConsole(World& world) : world_(world) {}
  void writeLine(std::string_view line) override;

 private:
  World& world_;
};

class ModelSystemLog : public SystemLog {
 public:
  explicit ModelSystemLog(World& world) : world_(world) {}
  void write(std::string_view entry) override;

 private:
  World& world_;
};

// The main bundle of an installed application.
class ModelBundle : public Bundle {
 public:
  static constexpr const char* kPath = "/Applications/Tarvenix.app";
  static constexpr const char* kFrameworks = "/Applications/Tarvenix.app/Contents/Frameworks";
  static constexpr const char* kPlugIns = "/Applications/Tarvenix.app/Contents/PlugIns";
  static constexpr const char* kHelperVersion = "1.0.0";
  static constexpr const char* kHelperBuild = "100";

  std::optional<std::string> bundleIdentifier() const override { return "com.tarvenix.mac"; }
  std::optional<std::string> bundlePath() const override { return kPath; }
  std::optional<std::string> privateFrameworksPath() const override { return kFrameworks; }
  std::optional<std::string> builtInPlugInsPath() const override { return kPlugIns; }
  std::optional<std::string> infoString(const std::string& key) const override;
  std::string localizedString(const std::string& key,
                              const std::string& defaultValue) const override;
};

// The file system as far as the host asks: the packet-tunnel extension in the bundle (the mode)
// and the installed helper file.
class ModelFiles : public FileSystem {
 public:
  explicit ModelFiles(World& world) : world_(world) {}
  bool itemExists(const std::string& path) const override;

 private:
  World& world_;
};

// The host's dynamic loader: an error may be pending (a fault), and reading takes it.
class ModelLoader : public DynamicLoader {
 public:
  explicit ModelLoader(World& world) : world_(world) {}
  std::optional<std::string> pendingError() override;
  std::optional<std::string> pending;

 private:
  World& world_;
};

class ModelProcess : public ProcessInfo {
 public:
  std::int32_t processIdentifier() const override { return pid; }
  std::int32_t pid = 4242;
};

// The core library: keeps the device values of the last init, answers them by name.
class ModelCoreLibrary : public CoreLibrary {
 public:
  static constexpr const char* kVersion = "core 1.0.0 (model)";
  void init(const std::string& deviceApp, const std::string& deviceName,
            const std::string& deviceBrand, const std::string& deviceModel,
            const std::string& deviceOsVersion) override;
  std::string property(const std::string& name) override;
  std::string version() override { return kVersion; }

  std::map<std::string, std::string> device;
  int inits = 0;
};

// Semaphores whose wait holds the waiting queue while the others run, in virtual time.
class ModelSemaphores : public Semaphores {
 public:
  explicit ModelSemaphores(World& world) : world_(world) {}
  std::shared_ptr<Semaphore> make(long initial) override;

 private:
  World& world_;
};

// The administrator: the request for the blessing right shows a prompt that holds the asking
// queue for a while (the other queues run), then allows, cancels or denies as the seed says.
class ModelAuthorization : public Authorization {
 public:
  static constexpr const char* kBlessRight = "com.apple.ServiceManagement.blesshelper";

  explicit ModelAuthorization(World& world) : world_(world) {}
  OSStatus create(const AuthorizationRights* rights, AuthorizationFlags flags,
                  AuthorizationRef* out) override;
  OSStatus free(AuthorizationRef ref, AuthorizationFlags flags) override;

  int live = 0;  // references handed out and not freed
  int prompts = 0;

 private:
  World& world_;
  std::uint64_t next_ = 1;
};

// Installation of the helper (blessing) into the model's system.
class ModelJobBless : public JobBless {
 public:
  static constexpr const char* kFailure = "The helper tool could not be copied (model).";

  explicit ModelJobBless(World& world) : world_(world) {}
  bool bless(JobDomain domain, const std::string& label, AuthorizationRef authorization,
             JobBlessError* error) override;
  bool jobInstalled(JobDomain domain, const std::string& label) const override;

 private:
  World& world_;
};

// The UI engine's messenger as the UI side of the run: it hands each call to the channel's
// handler on the main queue and sees every answer.
class ModelMessenger : public BinaryMessenger {
 public:
  explicit ModelMessenger(World& world) : world_(world) {}
  void send(const std::string& channel, Bytes message, BinaryReply reply) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;
  void secondAnswerDropped(std::string_view kind) override;

  // Delivers call `id` on `channel` to its handler (main queue, inside the running task).
  void deliver(std::uint32_t id, const std::string& channel, const MethodCall& call);
  bool hasHandler(const std::string& channel) const { return handlers_.count(channel) != 0; }
  void clear() { handlers_.clear(); }

 private:
  World& world_;
  std::map<std::string, BinaryMessageHandler> handlers_;
};

// The deep-link plugin as the delegate uses it.
class ModelDeepLink : public DeepLink {
 public:
  explicit ModelDeepLink(World& world) : world_(world) {}
  std::optional<NSURL> universalLink(const NSUserActivity& activity) const override;
  void handleLink(const std::string& link) override;

 private:
  World& world_;
};

// The application object: its windows and its activations.
class ModelApplication : public NSApplication {
 public:
  std::vector<std::shared_ptr<NSWindow>> windows() const override { return windows_; }
  bool hasVisibleWindows() const override;
  void activateIgnoringOtherApps(bool) override { ++activations; }
  std::shared_ptr<NSApplicationDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void terminate(const void*) override {}

  void addWindow(std::shared_ptr<NSWindow> window) { windows_.push_back(std::move(window)); }
  void clear() {
    windows_.clear();
    delegate_.reset();
  }

  int activations = 0;

 private:
  std::vector<std::shared_ptr<NSWindow>> windows_;
  std::shared_ptr<NSApplicationDelegate> delegate_;
};

}  // namespace tvx::simulation
