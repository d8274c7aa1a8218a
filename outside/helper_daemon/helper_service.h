#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper_daemon/core_library.h"
#include "helper_daemon/daemon_log.h"
#include "helper_daemon/helper_stub.h"
#include "helper_daemon/job_description.h"
#include "helper_daemon/journal.h"
#include "helper_daemon/peer_process.h"
#include "helper_daemon/request.h"
#include "helper_daemon/update_installer.h"

namespace tvx::daemon {

// Who sent a request, as the kernel reported when the peer connected.
struct Peer {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::uint64_t connection = 0;  // a number of the daemon's own, for its log
  // The peer's process itself; none when the kernel gave no process descriptor.
  std::shared_ptr<const PeerProcess> process;
};

// The helper daemon's operations, one handler per row of the helper's table. It trusts nothing it
// is sent: a core library is used only when the request's path is the one recorded in the
// trusted job description and the file passes CoreLibrary's checks (otherwise Access answers ok
// false with a code, and the other operations only reply); an update runs only for the caller's
// own process, still running, one at a time. The job description is read again only when its
// file's identity changes, and the core library is checked again only when its own does
// (CoreLibrary). Requests of an unknown operation or with wrong arguments are dropped with a line
// in the log. The tunnel it runs is simulated: a switch, in memory only.
class HelperService {
 public:
  struct Settings {
    std::string version;
    std::string build;
    std::optional<std::filesystem::path> jobDescription;  // none: no installation recorded
    uid_t daemonUser = 0;
  };

  static constexpr std::string_view kNotCallersProcess = UpdateInstaller::kNotCallersProcess;
  static constexpr std::string_view kCallerUnknown =
      "The caller's process cannot be identified; updates are refused.";

  HelperService(Settings settings, DaemonLog& log, Journal& journal, UpdateInstaller& installer,
                std::function<void()> onExit);

  // Whether a peer of `uid` may talk to the daemon: root, the daemon's own user, or the user
  // recorded at installation.
  bool allowsPeer(uid_t uid);

  // Handles one request from `peer`. `reply` runs at most once, possibly later on the
  // installer's thread; never for a row without reply, a request of id 0 or a dropped request.
  // Serving thread only.
  void handle(const Request& request, const Peer& peer, Reply reply);

 private:
  // Who sent the request being handled, and how the log names its connection.
  struct Caller {
    const Peer& peer;
    const std::string& from;
  };

  // The handlers, one per row of the table, given the row's arguments typed.
  void serve(ops::ExitHelper, const Caller& caller, const Answer<ops::ExitHelper>& answer);
  void serve(ops::GetVersionWithCompletion, const Caller& caller,
             const Answer<ops::GetVersionWithCompletion>& answer);
  void serve(ops::Access, const Caller& caller, const Answer<ops::Access>& answer,
             const std::string& path);
  void serve(ops::TunnelInit, const Caller& caller, const Answer<ops::TunnelInit>& answer,
             const std::string& path, const std::string& app, const std::string& name,
             const std::string& brand, const std::string& model, const std::string& osVersion);
  void serve(ops::GetTunnelVersion, const Caller& caller,
             const Answer<ops::GetTunnelVersion>& answer, const std::string& path);
  void serve(ops::IosOn, const Caller& caller, const Answer<ops::IosOn>& answer,
             const std::string& path, const std::string& tlsMode, const std::string& dnsMode,
             bool useProxy);
  void serve(ops::IosOff, const Caller& caller, const Answer<ops::IosOff>& answer,
             const std::string& path);
  // SetHive, SetToken, SetForce, SetRule: the simulated tunnel takes its settings without
  // keeping them.
  template <typename Row, typename... Taken>
  requires OneOf<Row, ops::SetHive, ops::SetToken, ops::SetForce, ops::SetRule>
  void serve(Row, const Caller& caller, const Answer<Row>& answer, const std::string& path,
             const Taken&...);
  void serve(ops::InAppUpdateWithPath, const Caller& caller,
             const Answer<ops::InAppUpdateWithPath>& answer, const std::string& installerPath,
             std::int32_t processId);

  // The core library's entries when `path` may be used; otherwise the refusal, with a line in
  // the log.
  Result<CoreEntries, LibraryRefusal> library(const std::string& path, const Caller& caller);
  // The job description: the one read last while its file keeps its identity, else read anew.
  Result<JobDescription, std::string> jobDescription();

  const Settings settings_;
  DaemonLog& log_;
  Journal& journal_;
  UpdateInstaller& installer_;
  std::function<void()> onExit_;
  CoreLibrary core_;
  // The last job description read in full, and its file's identity then.
  std::optional<JobDescription> job_;
  FileIdentity jobIdentity_;

  bool tunnelOn_ = false;
};

}  // namespace tvx::daemon
