// The privileged helper daemon com.tarvenix.mac.helper: serves the helper interface on its
// socket, one instance per socket.
//
//   com.tarvenix.mac.helper --socket PATH [--system-root DIR]
//                           [--hold-every N --hold-ms M]   (load and fault tests)

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "helper_daemon/daemon_log.h"
#include "helper_daemon/daemon_paths.h"
#include "helper_daemon/helper_service.h"
#include "helper_daemon/installer_runner.h"
#include "helper_daemon/journal.h"
#include "helper_daemon/server.h"
#include "helper_daemon/staging_area.h"
#include "helper_daemon/unique_fd.h"
#include "update_public_key.h"

#ifndef TVX_HELPER_VERSION
#error "TVX_HELPER_VERSION must be set by the build"
#endif
#ifndef TVX_HELPER_BUILD
#error "TVX_HELPER_BUILD must be set by the build"
#endif

// Exits with 0 after serving or when another instance holds the lock, and with 1 when the lock,
// the logs or the socket cannot be set up.
int main(int argc, char** argv) {
  using namespace tvx::daemon;
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App app("Tarvenix privileged helper daemon");
  std::string socket;
  std::string systemRoot;
  app.add_option("--socket", socket, "the socket to serve")->required();
  app.add_option("--system-root", systemRoot, "root folder of the machine's files");
  ReplyHold hold;
  std::uint32_t holdMilliseconds = 0;
  app.add_option("--hold-every", hold.every,
                 "for load and fault tests: hold back every Nth reply (counted over all "
                 "connections) for the time given by --hold-ms, on a timer, without blocking the "
                 "daemon; 0 (the default) holds nothing")
      ->check(CLI::NonNegativeNumber);
  // Left out, this stays 0, so --hold-every alone adds no delay; the upper bound is one hour.
  app.add_option("--hold-ms", holdMilliseconds,
                 "milliseconds that --hold-every keeps a held reply back")
      ->check(CLI::Range(0u, 3600000u));
  // The macro returns from main on a bad option or on --help, before any file has been touched.
  CLI11_PARSE(app, argc, argv);
  hold.delay = std::chrono::milliseconds(holdMilliseconds);

  // An empty --system-root counts the same as one left out.
  DaemonPaths paths = DaemonPaths::derive(
      socket, systemRoot.empty() ? std::nullopt : std::optional<std::filesystem::path>(systemRoot));
  std::error_code ignored;
  // A failure is not reported here; if the folder is missing, opening the log below fails and ends
  // the start.
  std::filesystem::create_directories(paths.log.parent_path(), ignored);

  // One instance per socket: whoever holds SOCKET.lock serves it.
  UniqueFd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock.valid()) {
    std::fprintf(stderr, "cannot open %s: %s\n", paths.lock.c_str(), std::strerror(errno));
    return 1;
  }
  // The lock belongs to this open descriptor, so it must stay open for the whole run. Finding it
  // taken is a normal outcome, not an error: the other instance goes on serving.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return 0;
    std::fprintf(stderr, "cannot lock %s: %s\n", paths.lock.c_str(), std::strerror(errno));
    return 1;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // The file is emptied only after the lock is won, so a second instance cannot erase the pid of
  // the running one. A failed write is only reported, because the lock and not the text keeps
  // others out.
  if (::ftruncate(lock.get(), 0) != 0 ||
      ::write(lock.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    std::fprintf(stderr, "cannot write %s\n", paths.lock.c_str());
  }

  DaemonLog log = DaemonLog::open(paths.log);
  Journal journal = Journal::open(paths.journal);
  if (!log.valid() || !journal.valid()) {
    std::fprintf(stderr, "cannot open the log or the journal beside %s\n", paths.log.c_str());
    return 1;
  }

  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::size_t keyLength = 0;
  // A short key can parse without error, so the length is compared too: 62 hex digits give 31
  // bytes where 32 are needed.
  if (::sodium_hex2bin(publicKey.data(), publicKey.size(), TVX_UPDATE_PUBLIC_KEY_HEX,
                       std::strlen(TVX_UPDATE_PUBLIC_KEY_HEX), nullptr, &keyLength, nullptr) != 0 ||
      keyLength != publicKey.size()) {
    log.write("the built-in update key is malformed; updates will be refused");
    publicKey.fill(0);
  }
  // What runs of earlier daemons left staged goes now that this one holds the lock.
  StagingArea staging(paths.staging);
  // An empty text means success. A failure is logged and the daemon still serves its other
  // requests.
  if (std::string why = staging.prepareAndSweep(); !why.empty()) {
    log.write("the staging folder cannot be used; updates will fail: " + why);
  }
  InstallerRunner installer(staging, publicKey, log);

  asio::io_context io;
  // The service is built before the server it has to stop, so its callback reaches the server
  // through this pointer. The lambda captures it by reference and therefore sees the assignment
  // made below.
  Server* serving = nullptr;
  HelperService service(HelperService::Settings{TVX_HELPER_VERSION, TVX_HELPER_BUILD,
                                                paths.jobDescription, ::geteuid()},
                        log, journal, installer, [&serving] {
                          if (serving != nullptr) serving->stop();
                        });
  Server server(io, paths.socket, service, log, hold);
  serving = &server;
  if (!server.listen()) return 1;
  log.write(std::string("serving version ") + TVX_HELPER_VERSION + " build " + TVX_HELPER_BUILD +
            " on " + paths.socket.string());
  if (hold.every != 0) {
    log.write("holding back one reply in every " + std::to_string(hold.every) + " for " +
              std::to_string(holdMilliseconds) + " ms");
  }

  server.run();

  // Every way of ending comes here (the exit request, a signal, the socket file gone): a run in
  // progress is stopped and its staged copy removed before the daemon goes.
  server.removeSocket();
  // The process still holds the lock here, so no new instance can be using the staging folder
  // while this one clears up.
  installer.shutdown(std::chrono::seconds(1));
  log.write("exiting");
  // _exit skips destructors and the flushing of stdio buffers, hence the explicit flush. The
  // system then closes the descriptors, which releases the lock.
  std::fflush(nullptr);
  ::_exit(0);
}
