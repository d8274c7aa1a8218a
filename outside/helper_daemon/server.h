#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "channel/frame_reader.h"
#include "common/log_rate_limiter.h"
#include "helper_daemon/daemon_log.h"
#include "helper_daemon/helper_service.h"

namespace tvx::daemon {

using common::LogRateLimiter;

// For load and fault tests: every `every`-th reply the daemon gives (counted over all
// connections, in the order the replies are ready) waits `delay` on a timer before it is sent,
// without holding up the serving thread. `every` 0 holds nothing.
struct ReplyHold {
  std::uint32_t every = 0;
  std::chrono::milliseconds delay{0};
};

// What the clients the daemon serves can make it hold, over all their connections.
struct ServerLimits {
  using Clock = std::chrono::steady_clock;

  // Connections served at once; one more is closed as soon as it is accepted.
  std::size_t maxConnections = 64;
  // Bytes of frames being received, over all connections, beyond the first
  // FrameReader::kSmallFrame bytes of each: a frame that would take them past this closes its
  // connection. Two frames of the largest size at once.
  std::size_t maxBufferedInput = 32u << 20;
  // A connection that holds part of a frame and has sent nothing for this long is closed.
  std::chrono::seconds partialFrameIdle{10};
  // The clock that idle time is measured by (tests give one of their own).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Serves the helper interface on a Unix socket, many clients at once, on one thread (the one
// that calls run()). A peer whose user id the service does not allow is closed before a byte is
// read, and so is one more peer than ServerLimits::maxConnections; each kind of refusal gets a
// log line of its own only for the first kRefusalBurst in a window of kRefusalWindow, then one
// summary line with their count. Each accepted peer is identified by the process descriptor the
// kernel gives (PeerProcess). A frame over 16 MiB, a frame that the shared input limit has no
// room for (ServerLimits::maxBufferedInput), a partial frame idle for
// ServerLimits::partialFrameIdle, a body that does not decode, a frame that is not a request,
// or replies waiting to be written beyond kMaxQueuedOutput bytes (a peer that does not read)
// close that connection with a line in the log; the others go on. A frame's buffer grows as its
// bytes arrive (FrameReader), so what the daemon holds follows what clients have sent, within
// maxConnections × (kSmallFrame + kMaxQueuedOutput) + maxBufferedInput (plus one reply over the
// output bound each). A closed connection's buffers are given back, and the memory that large
// frames leave free is handed back to the system. Replies are framed as [id, values...] and may
// leave in any order.
class Server {
 public:
  static constexpr std::size_t kMaxQueuedOutput = 1u << 20;
  static constexpr std::chrono::seconds kRefusalWindow{10};
  static constexpr std::uint32_t kRefusalBurst = 5;

  Server(asio::io_context& io, std::filesystem::path socketPath, HelperService& service,
         DaemonLog& log, ReplyHold hold = {}, ServerLimits limits = {});
  ~Server();

  // Removes a stale socket file, binds the socket (mode 0666: the peer check decides who may
  // talk) and listens. Returns false, with a line in the log, when it cannot.
  bool listen();

  // Serves until stop(): start(), then runs the io_context. The server also stops when its
  // socket file is removed or replaced, or on SIGTERM or SIGINT. Writes the summary of refusals
  // not yet reported before it returns.
  void run();
  // Starts accepting and watching on the io_context, without running it (run() does both).
  void start();
  // Any thread.
  void stop();

  // Removes the socket file when it is still the one this server bound.
  void removeSocket();

  // Closes every connection whose partial frame has been idle for the limit, by the limits'
  // clock. A timer runs it every kIdleCheck while the server serves. Serving thread.
  void closeIdleConnections();
  static constexpr std::chrono::seconds kIdleCheck{1};

  // What the server holds now. Serving thread.
  struct Held {
    std::size_t connections = 0;
    std::size_t partialFrames = 0;  // connections holding part of a frame
    std::size_t inputBuffers = 0;   // bytes of the connections' frame buffers
  };
  Held held() const;

 private:
  class Session;
  class RefusalReport;

  void accept();
  void adopt(asio::local::stream_protocol::socket socket);
  void watchSocket();
  void watchIdle();
  // Once no large frame is held, hands what large frames left free back to the system.
  void giveBackMemory();
  // Sends a reply to `session` if it still lives, now or after the hold. Serving thread.
  void deliver(const std::weak_ptr<Session>& session, std::int64_t id, ValueList values);

  asio::io_context& io_;
  const std::filesystem::path socketPath_;
  HelperService& service_;
  DaemonLog& log_;
  const ServerLimits limits_;
  // Shared with the sessions, whose readers draw on it: it outlives the last of them.
  std::shared_ptr<FrameReader::Budget> budget_;
  std::size_t drawnAtTrim_ = 0;  // the budget's drawnInAll() at the last trim
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer watchdog_;
  asio::steady_timer idleCheck_;
  asio::steady_timer acceptRetry_;
  asio::signal_set signals_;
  std::unique_ptr<RefusalReport> notAllowed_;
  std::unique_ptr<RefusalReport> overLimit_;
  // The connections being served, by number; each leaves when it closes.
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions_;
  ino_t socketInode_ = 0;
  dev_t socketDevice_ = 0;
  std::uint64_t nextConnection_ = 0;
  const ReplyHold hold_;
  std::uint64_t replies_ = 0;
};

}  // namespace tvx::daemon
