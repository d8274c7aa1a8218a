/*
 * Checks whether the privileged daemon is installed, installs it when needed, and opens a
 * connection whose remote object is wrapped in a proxy. connect() runs these steps in order and
 * gives the proxy out only after a protocol check. Later events arrive in handlers on other
 * queues, which capture copies or shared pointers and so do not depend on the object that set
 * them. The build check stands apart: it works on a proxy its caller already has.
 */
#include "helper/tvx_xpc.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "helper/compare_versions.h"
#include "helper/error_holder.h"
#include "helper/helper_proxy.h"
#include "helper/install_helper.h"
#include "helper/installation_gate.h"

namespace tvx {

TVXXPC::TVXXPC(const Bundle& mainBundle, HelperPlatform platform)
    : ver(mainBundle.infoString(std::string(kVersionKey)).value_or("")),
      bld(mainBundle.infoString(std::string(kBuildKey)).value_or("")),
      platform_(platform) {}

Result<std::monostate, XPCError> TVXXPC::installHelper() const {
  auto install = [this] {
    return tvx::installHelper(*platform_.authorization, *platform_.jobBless);
  };
  if (platform_.installations == nullptr) return install();
  return platform_.installations->run(install);
}

void TVXXPC::checkForUpdate(std::shared_ptr<TVXHelperProtocol> remote,
                            UpdateCheckResult result) const {
  if (!remote) {
    platform_.console->writeLine(kHelperNotInitialized);
    result(std::nullopt);
    return;
  }
  // Shared by the reply (connection queue) and the timer (main queue). The timer only reads it,
  // so a reply after the timer still delivers its own result.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  auto deliver = std::make_shared<const UpdateCheckResult>(std::move(result));
  // The closure works on a copy because the reply may come after this object is gone. Only the
  // build decides; the version in the reply is ignored, and an absent build is compared as empty
  // text.
  remote->getVersionWithCompletion(
      [self = *this, replied, deliver](std::optional<std::string>,
                                       std::optional<std::string> build) {
        // Set before the comparison, so a re-install that keeps the prompt open past the time
        // limit does not bring the timer's absent result.
        replied->store(true, std::memory_order_release);
        if (compareVersions(build.value_or(""), self.bld) != VersionOrder::lower) {
          (*deliver)(false);
          return;
        }
        auto installed = self.installHelper();
        if (installed) {
          (*deliver)(true);
        } else {
          self.platform_.console->writeLine(installed.error().description());
          (*deliver)(std::nullopt);
        }
      });
  // With a reply at 3 seconds and a prompt open until 40, the timer at 5 finds the flag set and
  // stays silent, so `result` runs once. With a reply at 7, `result` has already run with absent
  // at 5 and runs again.
  platform_.mainQueue->after(kUpdateCheckTimeoutSeconds, [replied, deliver] {
    if (!replied->load(std::memory_order_acquire)) (*deliver)(std::nullopt);
  });
}

bool TVXXPC::helperInstalled() const {
  return platform_.fileSystem->itemExists(std::string(kInstalledHelperPath)) &&
         platform_.jobBless->jobInstalled(JobDomain::systemLaunchd,
                                          std::string(HelperInstallation::kLabel));
}

namespace {

// The proxy that connect() made for one connection, for the connection's invalidation to name.
// Set on the caller's thread, read on the connection's queue.
class ProxyOfConnection {
 public:
  void set(const std::shared_ptr<TVXHelperProtocol>& proxy) {
    std::lock_guard lock(mutex_);
    proxy_ = proxy;
  }
  std::shared_ptr<TVXHelperProtocol> get() const {
    std::lock_guard lock(mutex_);
    return proxy_.lock();
  }

 private:
  mutable std::mutex mutex_;
  // Weak, because the proxy keeps the connection alive and the connection's invalidation handler
  // holds this object: a strong pointer would close a cycle and none of them would be released.
  std::weak_ptr<TVXHelperProtocol> proxy_;
};

}  // namespace

TVXXPC::ConnectResult TVXXPC::connect(std::shared_ptr<HelperOwner> owner,
                                      Invalidated invalidated) const {
  auto holder = std::make_shared<ErrorHolder>();
  if (!helperInstalled()) {
    // helperInstalled() was false, so a file found here means that the job description is what is
    // missing.
    if (platform_.fileSystem->itemExists(std::string(kInstalledHelperPath))) {
      platform_.console->writeLine(kJobDescriptionMissing);
    }
    auto installed = installHelper();
    if (!installed) return installed.error();
  }
  auto made = std::make_shared<ProxyOfConnection>();
  OnceCallback<void()> afterInvalidation;
  if (invalidated) {
    afterInvalidation = [made, invalidated = std::move(invalidated)]() mutable {
      if (auto proxy = made->get()) std::move(invalidated).run(proxy);
    };
  }
  std::shared_ptr<XpcConnection> connection =
      openConnection(std::move(owner), std::move(afterInvalidation));
  XpcErrorHandler errorHandler = [holder](const XpcError& error) { holder->store(error); };
  std::shared_ptr<XpcRemoteObject> remote = connection->remoteObjectProxy(errorHandler);
  if (remote && remote->conformsTo(TVXHelperProtocol::kName)) {
    std::shared_ptr<TVXHelperProtocol> proxy =
        std::make_shared<HelperProxy>(std::move(remote), std::move(errorHandler));
    made->set(proxy);
    return proxy;
  }
  // The holder has an error only if the remote object's handler ran before this point; otherwise
  // the description reads "Helper connection error. Unknown error".
  std::optional<XpcError> last = holder->last();
  return XPCError::helperConnection(last ? last->description
                                         : std::string(XPCError::kUnknownDescription));
}

std::shared_ptr<XpcConnection> TVXXPC::openConnection(
    std::shared_ptr<HelperOwner> owner, OnceCallback<void()> afterInvalidation) const {
  std::shared_ptr<XpcConnection> connection = platform_.xpc->connectToMachService(
      std::string(kMachServiceName), XpcConnectionFactory::kPrivileged);
  connection->setRemoteObjectInterface(std::string(TVXHelperProtocol::kName));
  connection->setInvalidationHandler(
      [self = *this, afterInvalidation = std::move(afterInvalidation)]() mutable {
        // Looked up when the invalidation happens, not when the connection was opened, so the line
        // reflects the present state.
        self.platform_.console->writeLine(self.helperInstalled() ? kInstalledButUnreachable
                                                                 : kNotInstalled);
        if (afterInvalidation) std::move(afterInvalidation).run();
      });
  connection->setInterruptionHandler([owner = std::move(owner)] {
    if (!owner) return;
    // Asked for at each interruption, so the owner's current proxy is used, not one remembered
    // from when the connection was made.
    std::shared_ptr<TVXHelperProtocol> remote = owner->remote();
    if (!remote) return;
    // The reply's values are ignored: the state is restored whatever access answered, but only
    // once it has answered.
    remote->access(owner->dylib(),
                   [owner, remote](bool, std::optional<std::string>, std::optional<std::string>) {
                     owner->restoreHelperState(remote);
                   });
  });
  // Comes last so that both handlers are in place before the connection becomes active.
  connection->resume();
  return connection;
}

}  // namespace tvx
