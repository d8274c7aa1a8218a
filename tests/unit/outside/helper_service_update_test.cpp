// Who may have an update run: the helper service's checks of the caller before the installer
// is asked, as the serving thread makes them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/value_printer.h"
#include "helper_daemon/helper_service.h"
#include "helper_daemon/installer_runner.h"

namespace tvx::daemon {
namespace {

// Records the jobs it is asked to start; refuses with `refusal` when set.
class RecordingInstaller : public UpdateInstaller {
 public:
  // The callback follows the outcome: a refusal hands `done` back inside the Refusal, so the asker
  // can still answer with it, while an accepted job leaves it in `dones` for the test to run.
  // jobs[i] and dones[i] belong together; a refused job is in neither.
  std::optional<Refusal> start(Job job, Done done) override {
    if (refusal) return Refusal{*refusal, std::move(done)};
    jobs.push_back(std::move(job));
    dones.push_back(std::move(done));
    return std::nullopt;
  }
  std::optional<std::string> refusal;
  std::vector<Job> jobs;
  std::vector<Done> dones;
};

// A pidfd stays bound to the process it was opened for, even if the number `pid` is given out
// again later. Null when it cannot be opened, for example because the process was already reaped.
std::shared_ptr<const PeerProcess> processOf(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return nullptr;
  return std::make_shared<const PeerProcess>(UniqueFd(fd));
}

struct Service {
  DaemonLog log{UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))};
  Journal journal{UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))};
  RecordingInstaller installer;
  HelperService service{HelperService::Settings{"1.0.0", "100", std::nullopt, ::geteuid()}, log,
                        journal, installer, [] {}};

  // The replies to one update request from `peer` naming `processId`.
  std::vector<ValueList> update(const Peer& peer, std::int32_t processId, std::int64_t id = 5) {
    std::vector<ValueList> replies;
    Request request{id,
                    "inAppUpdateWithPath:processID:reply:",
                    {Value("/downloads/update.pkg"), Value(processId)}};
    service.handle(request, peer, [&](ValueList values) { replies.push_back(std::move(values)); });
    return replies;
  }
};

TEST(HelperServiceUpdateTest, OnlyTheLivingCallerItselfHasTheInstallerAsked) {
  // A process that has ended, its descriptor taken before it was reaped.
  pid_t ended = ::fork();
  // The child leaves with _exit, so it runs none of the exit handlers it inherited from the test
  // program.
  if (ended == 0) ::_exit(0);
  // Until the waitpid below, the ended child still owns its id, so the descriptor can be opened
  // however quickly it exited.
  auto endedProcess = processOf(ended);
  ASSERT_NE(endedProcess, nullptr);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);

  const pid_t self = ::getpid();
  struct Case {
    const char* name;
    Peer peer;
    std::int32_t named;
    std::optional<std::string_view> refusal;  // none: the installer is asked
  };
  // Each refused row spoils one thing. The second has a living caller but names the parent's id;
  // in the third the ids match and only the process is gone; in the fourth everything fits except
  // the null descriptor, which is refused with kCallerUnknown instead.
  const Case cases[] = {
      {"the caller itself", Peer{7, 8, self, 1, processOf(self)}, self, std::nullopt},
      {"another process's id", Peer{7, 8, self, 1, processOf(self)}, ::getppid(),
       HelperService::kNotCallersProcess},
      {"a caller that has ended", Peer{7, 8, ended, 1, endedProcess}, ended,
       HelperService::kNotCallersProcess},
      {"a caller without a process descriptor", Peer{7, 8, self, 1, nullptr}, self,
       HelperService::kCallerUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    std::vector<ValueList> replies = s.update(c.peer, c.named);
    if (c.refusal) {
      EXPECT_EQ(replies, (std::vector<ValueList>{{Value(std::string(*c.refusal))}}));
      EXPECT_TRUE(s.installer.jobs.empty());
      continue;
    }
    EXPECT_TRUE(replies.empty()) << "answered when the run ends";
    ASSERT_EQ(s.installer.jobs.size(), 1u);
    const UpdateInstaller::Job& job = s.installer.jobs[0];
    EXPECT_EQ(job.path, "/downloads/update.pkg");
    EXPECT_EQ(job.processId, self);
    EXPECT_EQ(job.uid, 7u);
    EXPECT_EQ(job.gid, 8u);
    // Compares the shared pointers, so the installer has to receive the very object the peer came
    // with, not a new descriptor opened from the id.
    EXPECT_EQ(job.caller, c.peer.process);
    std::move(s.installer.dones[0]).run(std::string("The installer exited with status 3."));
    EXPECT_EQ(replies, (std::vector<ValueList>{{Value("The installer exited with status 3.")}}));
  }
}

TEST(HelperServiceUpdateTest, ARefusalOfTheInstallerIsTheReplyAndNoReplyIsAskedForNone) {
  const pid_t self = ::getpid();
  Service s;
  s.installer.refusal = std::string(InstallerRunner::kBusy);
  EXPECT_EQ(s.update(Peer{0, 0, self, 1, processOf(self)}, self),
            (std::vector<ValueList>{{Value(std::string(InstallerRunner::kBusy))}}));

  Service quiet;
  // Id 0 stands for no reply wanted. The caller is as acceptable as the one above, so the id alone
  // keeps the installer from being asked.
  EXPECT_TRUE(quiet.update(Peer{0, 0, self, 1, processOf(self)}, self, 0).empty());
  EXPECT_TRUE(quiet.installer.jobs.empty()) << "a request without a reply runs nothing";
}

}  // namespace
}  // namespace tvx::daemon
