#include "helper_service.h"

#include "channel/utf8.h"
#include "operation_table.h"

namespace tvx::daemon {

namespace {

const std::string& text(const ValueList& arguments, std::size_t i) {
  return *arguments[i].getIf<std::string>();
}

}  // namespace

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
  if (uid == 0 || uid == settings_.daemonUser) return true;
  auto description = jobDescription();
  return description && description.value().clientUserId == uid;
}

Result<CoreEntries, LibraryRefusal> HelperService::library(const std::string& path) {
  if (!settings_.jobDescription) {
    return LibraryRefusal{CoreLibrary::kRefused, path, "core library refused: no installation"};
  }
  auto description = jobDescription();
  if (!description) {
    return LibraryRefusal{CoreLibrary::kRefused, path,
                          "core library refused: " + description.error()};
  }
  if (description.value().coreLibraryPath.empty() || path != description.value().coreLibraryPath) {
    return LibraryRefusal{CoreLibrary::kRefused, path,
                          "core library refused: not the path recorded at installation"};
  }
  return core_.load(path);
}

void HelperService::update(const Request& request, const Peer& peer, const Reply& reply,
                           const std::string& from) {
  auto answer = [&](std::string_view error) {
    if (request.id != 0) reply({Value(std::string(error))});
  };
  std::int32_t processId = *request.arguments[1].getIf<std::int32_t>();
  if (!peer.process) {
    log_.write("update refused" + from + ": the caller's process cannot be identified");
    answer(kCallerUnknown);
    return;
  }
  // A process that is still running keeps its id: the id names the caller itself.
  if (processId != peer.pid || !peer.process->alive()) {
    log_.write("update refused" + from + ": not the caller's process");
    answer(kNotCallersProcess);
    return;
  }
  if (request.id == 0) return;
  UpdateInstaller::Job job{text(request.arguments, 0), processId, peer.uid, peer.gid, peer.process};
  std::optional<std::string> refused =
      installer_.start(std::move(job), [reply](std::optional<std::string> error) {
        reply({error ? Value(std::move(*error)) : Value()});
      });
  if (refused) {
    log_.write("update refused" + from + ": " + *refused);
    answer(*refused);
  }
}

void HelperService::handle(const Request& request, const Peer& peer, const Reply& reply) {
  const OperationShape* shape = findOperation(request.operation);
  std::string from = " from connection " + std::to_string(peer.connection);
  if (shape == nullptr) {
    log_.write("dropped a request of an unknown operation" + from);
    return;
  }
  if (!argumentsMatch(*shape, request.arguments)) {
    log_.write("dropped " + std::string(shape->name) + from + ": wrong arguments");
    return;
  }
  journal_.record(*shape, request);
  const ValueList& args = request.arguments;
  auto answer = [&](ValueList values) {
    if (request.id != 0) reply(std::move(values));
  };

  switch (shape->operation) {
    case Operation::exitHelper:
      log_.write("exit requested" + from);
      onExit_();
      return;
    case Operation::getVersion:
      answer({Value(settings_.version), Value(settings_.build)});
      return;
    case Operation::inAppUpdate:
      update(request, peer, reply, from);
      return;
    default:
      break;
  }

  // Every other operation names the core library first.
  auto entries = library(text(args, 0));
  if (!entries) {
    log_.write(entries.error().reason + from);
    if (shape->operation == Operation::access) {
      answer({Value(false), Value(entries.error().code), Value(entries.error().name)});
    } else if (shape->operation == Operation::getTunnelVersion) {
      answer({Value("")});
    } else {
      answer({});
    }
    return;
  }
  const CoreEntries& core = entries.value();
  switch (shape->operation) {
    case Operation::access:
      answer({Value(true), Value(), Value()});
      return;
    case Operation::tunnelInit:
      core.tunnelInit(text(args, 1).c_str(), text(args, 2).c_str(), text(args, 3).c_str(),
                      text(args, 4).c_str(), text(args, 5).c_str());
      break;
    case Operation::getTunnelVersion: {
      const char* version = core.tunnelVersion();
      std::string versionText = version != nullptr ? version : "";
      answer({Value(isValidUtf8(versionText) ? versionText : std::string())});
      return;
    }
    case Operation::iosOn:
      if (!tunnelOn_) log_.write("tunnel switched on");
      tunnelOn_ = true;
      break;
    case Operation::iosOff:
      if (tunnelOn_) log_.write("tunnel switched off");
      tunnelOn_ = false;
      break;
    default:
      // The simulated tunnel takes its settings without keeping them.
      break;
  }
  answer({});
}

}  // namespace tvx::daemon
