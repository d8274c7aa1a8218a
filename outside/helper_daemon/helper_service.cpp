/*
 * Matches a request to its operation, journals it and runs the handler. handle() finds the table
 * row, has the arguments checked against the row's types, and calls the serve() overload that the
 * row's type selects. Handlers that are given a core library's path go through library(), which
 * compares it with the job description cached by jobDescription() and then lets core_ load it. An
 * accepted update takes the reply along to the installer; other replies leave before handle()
 * returns. The cache and the tunnel switch have no lock, so allowsPeer() and handle() belong on
 * the same thread.
 */
#include "helper_daemon/helper_service.h"

#include "channel/utf8.h"

namespace tvx::daemon {

// core_ reads the user from settings_, since the parameter has been moved from; settings_ is
// declared first and is therefore already built.
HelperService::HelperService(Settings settings, DaemonLog& log, Journal& journal,
                             UpdateInstaller& installer, std::function<void()> onExit)
    : settings_(std::move(settings)),
      log_(log),
      journal_(journal),
      installer_(installer),
      onExit_(std::move(onExit)),
      core_(settings_.daemonUser) {}

Result<JobDescription, std::string> HelperService::jobDescription() {
  if (!settings_.jobDescription) return std::string("no installation");
  const std::string path = settings_.jobDescription->string();
  if (job_) {
    // A file that can no longer be opened counts as changed: the cached description is dropped and
    // the read below decides.
    std::optional<FileIdentity> identity = FileIdentity::atPath(path);
    if (identity && *identity == jobIdentity_) return *job_;
    job_.reset();
  }
  // Only a description that was read is kept: a refusal may hang on a folder on the way.
  FileIdentity identity;
  auto description = readJobDescription(path, settings_.daemonUser, &identity);
  if (description) {
    job_ = description.value();
    jobIdentity_ = identity;
  }
  return description;
}

bool HelperService::allowsPeer(uid_t uid) {
  // These two pass before the description is consulted, so they are let in even when no
  // installation is recorded.
  if (uid == 0 || uid == settings_.daemonUser) return true;
  auto description = jobDescription();
  // An unreadable description lets no further user in.
  return description && description.value().clientUserId == uid;
}

Result<CoreEntries, LibraryRefusal> HelperService::library(const std::string& path,
                                                           const Caller& caller) {
  auto refused = [&](std::string reason) -> Result<CoreEntries, LibraryRefusal> {
    log_.write(reason + caller.from);
    return LibraryRefusal{CoreLibrary::kRefused, path, std::move(reason)};
  };
  auto description = jobDescription();
  if (!description) return refused("core library refused: " + description.error());
  // The emptiness check comes first, because an empty path in a request would otherwise equal an
  // empty recorded one.
  if (description.value().coreLibraryPath.empty() || path != description.value().coreLibraryPath) {
    return refused("core library refused: not the path recorded at installation");
  }
  auto entries = core_.load(path);
  if (!entries) log_.write(entries.error().reason + caller.from);
  return entries;
}

void HelperService::handle(const Request& request, const Peer& peer, Reply reply) {
  const std::string from = " from connection " + std::to_string(peer.connection);
  const Caller caller{peer, from};
  bool known = ops::Operations::visit(request.operation, [&](auto row) {
    using Row = decltype(row);
    bool taken = withArguments<Row>(request.arguments, [&](const auto&... arguments) {
      // Recorded before the handler runs, so the entry is made even when the operation ends the
      // daemon. Requests with wrong arguments never get here and leave only a log line.
      journal_.record(Row::selector, ops::secretArguments<Row>, request.arguments);
      // For id 0 the answer holds a null reply: handlers call it all the same and nothing is sent.
      serve(row, caller, Answer<Row>(request.id != 0 ? &reply : nullptr), arguments...);
    });
    if (!taken) log_.write("dropped " + std::string(Row::selector) + from + ": wrong arguments");
  });
  if (!known) log_.write("dropped a request of an unknown operation" + from);
}

void HelperService::serve(ops::ExitHelper, const Caller& caller, const Answer<ops::ExitHelper>&) {
  log_.write("exit requested" + caller.from);
  onExit_();
}

void HelperService::serve(ops::GetVersionWithCompletion, const Caller&,
                          const Answer<ops::GetVersionWithCompletion>& answer) {
  answer(settings_.version, settings_.build);
}

void HelperService::serve(ops::Access, const Caller& caller, const Answer<ops::Access>& answer,
                          const std::string& path) {
  auto entries = library(path, caller);
  if (!entries) {
    answer(false, entries.error().code, entries.error().name);
    return;
  }
  answer(true, std::nullopt, std::nullopt);
}

void HelperService::serve(ops::TunnelInit, const Caller& caller,
                          const Answer<ops::TunnelInit>& answer, const std::string& path,
                          const std::string& app, const std::string& name, const std::string& brand,
                          const std::string& model, const std::string& osVersion) {
  // The reply below goes out whether or not the library was accepted; a refusal shows only in the
  // log.
  if (auto entries = library(path, caller)) {
    entries.value().tunnelInit(app.c_str(), name.c_str(), brand.c_str(), model.c_str(),
                               osVersion.c_str());
  }
  answer();
}

void HelperService::serve(ops::GetTunnelVersion, const Caller& caller,
                          const Answer<ops::GetTunnelVersion>& answer, const std::string& path) {
  auto entries = library(path, caller);
  if (!entries) {
    answer("");
    return;
  }
  const char* version = entries.value().tunnelVersion();
  // A null version is turned into an empty text first, as building a std::string from null is
  // undefined.
  std::string versionText = version != nullptr ? version : "";
  // Text that is not valid UTF-8 is replaced whole by an empty string, the same answer as for a
  // refused library.
  answer(isValidUtf8(versionText) ? std::move(versionText) : std::string());
}

void HelperService::serve(ops::IosOn, const Caller& caller, const Answer<ops::IosOn>& answer,
                          const std::string& path, const std::string&, const std::string&, bool) {
  if (library(path, caller)) {
    // Only a change is logged: a second switch-on in a row adds no such line.
    if (!tunnelOn_) log_.write("tunnel switched on");
    tunnelOn_ = true;
  }
  answer();
}

void HelperService::serve(ops::IosOff, const Caller& caller, const Answer<ops::IosOff>& answer,
                          const std::string& path) {
  if (library(path, caller)) {
    if (tunnelOn_) log_.write("tunnel switched off");
    tunnelOn_ = false;
  }
  answer();
}

template <typename Row, typename... Taken>
requires OneOf<Row, ops::SetHive, ops::SetToken, ops::SetForce, ops::SetRule>
void HelperService::serve(Row, const Caller& caller, const Answer<Row>& answer,
                          const std::string& path, const Taken&...) {
  // Called for its checks and its log line on refusal; the result does not alter the reply.
  static_cast<void>(library(path, caller));
  answer();
}

void HelperService::serve(ops::InAppUpdateWithPath, const Caller& caller,
                          const Answer<ops::InAppUpdateWithPath>& answer,
                          const std::string& installerPath, std::int32_t processId) {
  const Peer& peer = caller.peer;
  if (!peer.process) {
    log_.write("update refused" + caller.from + ": the caller's process cannot be identified");
    answer(std::string(kCallerUnknown));
    return;
  }
  // A process that is still running keeps its id: the id names the caller itself.
  if (processId != peer.pid || !peer.process->alive()) {
    log_.write("update refused" + caller.from + ": not the caller's process");
    answer(std::string(kNotCallersProcess));
    return;
  }
  // later() dereferences the reply, so this must come before it. An update sent with id 0 is
  // therefore not started.
  if (!answer.wanted()) return;
  UpdateInstaller::Job job{installerPath, processId, peer.uid, peer.gid, peer.process};
  // The job shares ownership of the peer's process object, which keeps it alive after this call. A
  // refusal hands the callback back, so the answer is sent from here; otherwise the installer has
  // it.
  if (auto refused = installer_.start(std::move(job), answer.later())) {
    log_.write("update refused" + caller.from + ": " + refused->why);
    std::move(refused->done).run(std::move(refused->why));
  }
}

}  // namespace tvx::daemon
