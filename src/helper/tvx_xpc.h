#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "channel/result.h"
#include "helper/helper_owner.h"
#include "helper/helper_platform.h"
#include "helper/tvx_helper_protocol.h"
#include "helper/xpc_error.h"
#include "platform/bundle.h"
#include "platform/xpc_connection.h"

namespace tvx {

// The helper that the application carries: its version and build, and the operations that
// install it, check it for updates and connect to it. A value type, copied freely; each owner
// makes one at construction. The ports it points at outlive it.
class TVXXPC {
 public:
  static constexpr std::string_view kMachServiceName = "com.tarvenix.mac.helper";
  static constexpr std::string_view kInstalledHelperPath =
      "/Library/PrivilegedHelperTools/com.tarvenix.mac.helper";
  static constexpr std::string_view kVersionKey = "HelperCFBundleShortVersionString";
  static constexpr std::string_view kBuildKey = "HelperCFBundleVersion";
  static constexpr int kUpdateCheckTimeoutSeconds = 5;
  static constexpr int kReconnectDelaySeconds = 2;

  // Lines written to standard output.
  static constexpr std::string_view kHelperNotInitialized = "Helper not initialized";
  static constexpr std::string_view kInstalledButUnreachable =
      "Unable to connect to Helper although it is installed";
  static constexpr std::string_view kNotInstalled = "Helper is not installed";
  static constexpr std::string_view kJobDescriptionMissing =
      "Helper job description is missing or unreadable; installing the Helper again";

  // Absent: no proxy, the check failed or got no answer; false: current; true: re-installed.
  // Not a once-only callback: by the check's own rule it may run twice (see checkForUpdate).
  using UpdateCheckResult = std::function<void(std::optional<bool> hasUpdate)>;
  using ConnectResult = Result<std::shared_ptr<TVXHelperProtocol>, XPCError>;
  // Runs once, on the connection's queue, when a connection that connect() made becomes
  // unusable for good, with the proxy connect() gave for it: its keeper lets go of it, so that
  // the next call connects again. Not run when that proxy has gone already.
  using Invalidated = OnceCallback<void(const std::shared_ptr<TVXHelperProtocol>& proxy)>;

  // Reads `ver` and `bld` from the main bundle's information dictionary; a missing key or a
  // value that is not text gives the empty text. Never fails.
  TVXXPC(const Bundle& mainBundle, HelperPlatform platform);

  const std::string ver;
  const std::string bld;

  // Installs the helper with an administrator's authorization (see installHelper), through the
  // process's installation gate: one asked for while another runs waits for that one and takes
  // its outcome. Holds the calling thread while the system's prompt is open (or the other
  // installation runs).
  Result<std::monostate, XPCError> installHelper() const;

  // Asks `remote` for its build and re-installs the helper when that is lower than `bld`.
  // `result` runs with false (current), true (re-installed) or absent (no proxy, failed
  // re-install, or no reply within 5 seconds). It runs on the queue of the event that triggered
  // it: at once when `remote` is null, on the connection's queue for a reply, on the main queue
  // for the timer. A reply that comes after the timer is still acted on, so `result` then runs a
  // second time. Any thread.
  void checkForUpdate(std::shared_ptr<TVXHelperProtocol> remote, UpdateCheckResult result) const;

  // Whether the helper is installed: its file exists and the system holds its job description.
  // A file alone (an installation cut short) does not count. Any thread.
  bool helperInstalled() const;

  // A proxy of the helper daemon, installing the helper first when it is not installed (a file
  // left without its job description is installed again, with a line saying so). Keeps
  // nothing: the caller keeps the proxy (which keeps its connection), and `invalidated` tells
  // it when to let go. Fails with the installation's error, or with helperConnection when the
  // connection gives no usable proxy. Synchronous, on the caller's thread.
  ConnectResult connect(std::shared_ptr<HelperOwner> owner, Invalidated invalidated = {}) const;

  // A configured, resumed connection to the helper. Its invalidation handler writes which of
  // the two lines applies (installed as helperInstalled() tells), then runs
  // `afterInvalidation`; its interruption handler, when there is an owner whose remote is set,
  // sends access with the owner's dylib and then runs the owner's restoreHelperState with that
  // proxy. The handlers hold `owner`.
  std::shared_ptr<XpcConnection> openConnection(std::shared_ptr<HelperOwner> owner,
                                                OnceCallback<void()> afterInvalidation = {}) const;

 private:
  HelperPlatform platform_;
};

}  // namespace tvx
