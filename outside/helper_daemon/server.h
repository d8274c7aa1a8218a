#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "daemon_log.h"
#include "helper_service.h"
#include "log_rate_limiter.h"

namespace tvx::daemon {

// For load and fault tests: every `every`-th reply the daemon gives (counted over all
// connections, in the order the replies are ready) waits `delay` on a timer before it is sent,
// without holding up the serving thread. `every` 0 holds nothing.
struct ReplyHold {
  std::uint32_t every = 0;
  std::chrono::milliseconds delay{0};
};

// Serves the helper interface on a Unix socket, many clients at once, on one thread (the one
// that calls run()). A peer whose user id the service does not allow is closed before a byte is
// read; such refusals get a log line each only for the first kRefusalBurst in a window of
// kRefusalWindow, then one summary line with their count. Each accepted peer is identified by
// the process descriptor the kernel gives (PeerProcess). A frame over 16 MiB, a body that does
// not decode, a frame that is not a request, or replies waiting to be written beyond
// kMaxQueuedOutput bytes (a peer that does not read) close that connection with a line in the
// log; the others go on, and a closed connection's buffers are given back. Replies are framed
// as [id, values...] and may leave in any order.
class Server {
 public:
  static constexpr std::size_t kMaxQueuedOutput = 1u << 20;
  static constexpr std::chrono::seconds kRefusalWindow{10};
  static constexpr std::uint32_t kRefusalBurst = 5;

  Server(asio::io_context& io, std::filesystem::path socketPath, HelperService& service,
         DaemonLog& log, ReplyHold hold = {});

  // Removes a stale socket file, binds the socket (mode 0666: the peer check decides who may
  // talk) and listens. Returns false, with a line in the log, when it cannot.
  bool listen();

  // Serves until stop(). The server also stops when its socket file is removed or replaced, or on
  // SIGTERM or SIGINT. Writes the summary of refusals not yet reported before it returns.
  void run();
  // Any thread.
  void stop();

  // Removes the socket file when it is still the one this server bound.
  void removeSocket();

 private:
  class Session;

  void accept();
  void refuse(std::uint64_t connection);
  void armRefusalSummary();
  void reportRefusals(std::uint64_t count);
  void watchSocket();
  // Sends a reply to `session` if it still lives, now or after the hold. Serving thread.
  void deliver(const std::weak_ptr<Session>& session, std::int64_t id, ValueList values);

  asio::io_context& io_;
  const std::filesystem::path socketPath_;
  HelperService& service_;
  DaemonLog& log_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer watchdog_;
  asio::steady_timer acceptRetry_;
  asio::signal_set signals_;
  LogRateLimiter refusals_{kRefusalWindow, kRefusalBurst};
  asio::steady_timer refusalSummary_;
  bool refusalSummaryArmed_ = false;
  ino_t socketInode_ = 0;
  dev_t socketDevice_ = 0;
  std::uint64_t nextConnection_ = 0;
  const ReplyHold hold_;
  std::uint64_t replies_ = 0;
};

}  // namespace tvx::daemon
