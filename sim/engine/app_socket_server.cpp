#include "engine/app_socket_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "channel/frame_reader.h"
#include "common/log_rate_limiter.h"
#include "engine/app_frame.h"
#include "engine/decoded_size.h"
#include "runtime/diagnostic.h"

namespace tvx::sim {

namespace {

using Protocol = asio::local::stream_protocol;
using common::LogRateLimiter;

// What may come and go (frames received, handed on, written) before the memory it leaves is
// trimmed back to the system: at most about this much stays with the process.
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;
// Trims after the first of a burst (see trimAfter).
constexpr int kTrimFollowUps = 2;

void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Where the replies to one connection's calls go. Shared by the reply functions of its calls,
// which may run on any thread: small enough for them to hold inline.
struct ReplyAddress {
  std::weak_ptr<AppSocketServer::Core> core;
  std::uint64_t connection;
};

// One peer's connection. The server's thread alone touches it.
struct Connection {
  Connection(Protocol::socket s, std::uint64_t n, FrameReader::Budget& budget,
             std::weak_ptr<AppSocketServer::Core> core)
      : socket(std::move(s)),
        number(n),
        replies(std::make_shared<const ReplyAddress>(ReplyAddress{std::move(core), n})),
        reader(&budget) {}

  Protocol::socket socket;
  const std::uint64_t number;
  const std::shared_ptr<const ReplyAddress> replies;
  FrameReader reader;
  bool closed = false;

  // Frames to write, in order; the front one is being written while `writing`.
  std::deque<Bytes> outbox;
  std::size_t queued = 0;  // bytes in `outbox`
  bool writing = false;
  // Calls read from the peer whose reply has not reached the outbox yet.
  std::size_t unanswered = 0;
  // Calls and events handed on and not yet answered or handled, and their frames' bytes.
  std::size_t inFlight = 0;
  std::size_t inFlightBytes = 0;
  // Not read (nor its frames already received taken) until what is in flight drains.
  bool paused = false;
  // The peer sends nothing more: the connection closes once `unanswered` is 0 and the output
  // idle.
  bool inputEnded = false;
};

}  // namespace

// Everything that runs on the server's thread: the acceptor, every connection, the host's calls
// waiting for a reply. Other threads only post to `io`. Handlers posted to `io` capture the core
// by raw pointer: they run only inside io.run(), which ends before the core is destroyed.
// Callbacks that leave the thread (reply functions) hold a weak reference instead.
class AppSocketServer::Core : public std::enable_shared_from_this<AppSocketServer::Core> {
 public:
  Core(EngineMessenger& messenger, WindowServerEventSink events, Settings settings)
      : messenger_(messenger),
        events_(std::move(events)),
        settings_(std::move(settings)),
        budget_(settings_.maxBufferedInput),
        work_(asio::make_work_guard(io_)),
        acceptor_(io_),
        retryTimer_(io_),
        refusals_(settings_.refusalWindow, settings_.refusalBurst),
        refusalSummary_(io_),
        trimTimer_(io_) {}

  std::optional<std::string> listen(const std::filesystem::path& path) {
    std::filesystem::path staging = path;
    staging += ".new";
    if (staging.native().size() >= sizeof(sockaddr_un::sun_path)) {
      return "socket path is too long for a Unix socket: " + path.string();
    }
    for (const auto& candidate : {path, staging}) {
      std::error_code error;
      auto status = std::filesystem::symlink_status(candidate, error);
      if (error || status.type() == std::filesystem::file_type::not_found) continue;
      if (status.type() != std::filesystem::file_type::socket) {
        return candidate.string() + " exists and is not a socket";
      }
      std::filesystem::remove(candidate, error);
      if (error) return "cannot remove the stale socket " + candidate.string();
    }
    // Bound under a staging name, restricted, then moved into place: the socket is never
    // reachable under its own name with wider permissions.
    asio::error_code error;
    acceptor_.open(Protocol(), error);
    if (!error) setCloseOnExec(acceptor_.native_handle());
    if (!error) acceptor_.bind(Protocol::endpoint(staging.native()), error);
    if (error) return "cannot bind " + staging.string() + ": " + error.message();
    if (::chmod(staging.c_str(), 0600) != 0 || ::rename(staging.c_str(), path.c_str()) != 0) {
      std::string reason = std::strerror(errno);
      ::unlink(staging.c_str());
      return "cannot place the socket at " + path.string() + ": " + reason;
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return "cannot listen on " + path.string() + ": " + error.message();
    path_ = path;
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return std::nullopt;
  }

  // Not on the server's thread.
  void stop() {
    if (thread_.joinable()) {
      asio::post(io_, [this] { shutdown(); });
      work_.reset();
      thread_.join();  // run() ends once the closed sockets' handlers have finished
    }
    shutdown();
    for (auto& [id, pending] : pending_) std::move(pending.reply).run({});
    pending_.clear();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Any thread.
  void callUi(std::string channel, Bytes message, BinaryReply reply) {
    asio::post(io_, [this, channel = std::move(channel), message = std::move(message),
                     reply = std::move(reply)]() mutable {
      broadcast(std::move(channel), std::move(message), std::move(reply));
    });
  }

  // The reply to call `id` read from connection `number` in a frame of `frameBytes`. Any thread.
  void reply(std::uint64_t number, std::int64_t id, std::size_t frameBytes, Bytes reply) {
    Bytes frame = AppFrame::encode(ReplyFrame{id, std::move(reply)});
    asio::post(io_, [this, number, frameBytes, frame = std::move(frame)]() mutable {
      answered(number, frameBytes, std::move(frame));
    });
  }

  // An event read from connection `number` in a frame of `frameBytes` has been handled. Any
  // thread.
  void handled(std::uint64_t number, std::size_t frameBytes) {
    asio::post(io_, [this, number, frameBytes] {
      drained(number, frameBytes);
      resumePaused();
      giveBackMemory();
    });
  }

  std::size_t connectionCount() const { return open_.load(); }

 private:
  struct Pending {
    BinaryReply reply;
    std::set<std::uint64_t> awaiting;  // connections that got the call and still read
  };

  void shutdown() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
    refusalSummary_.cancel();
    trimTimer_.cancel();
    reportRefusals(refusals_.remainingCount());
    while (!connections_.empty()) close(connections_.begin()->second);
  }

  void log(const std::string& line) {
    if (settings_.diagnostics) {
      settings_.diagnostics(line);
      return;
    }
    diagnostic("app socket: " + line);
  }

  void accept() {
    acceptor_.async_accept([this](const asio::error_code& error, Protocol::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        // Out of descriptors, for one: try again a little later instead of spinning.
        log("accept failed: " + error.message());
        retryTimer_.expires_after(std::chrono::milliseconds(100));
        retryTimer_.async_wait([this](const asio::error_code& e) {
          if (!e) accept();
        });
        return;
      }
      adopt(std::move(socket));
      accept();
    });
  }

  void adopt(Protocol::socket socket) {
    setCloseOnExec(socket.native_handle());
    ucred peer{};
    socklen_t size = sizeof(peer);
    std::string refusal;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != settings_.allowedUid) {
      refusal = "refused a connection from another user";
    } else if (connections_.size() >= settings_.maxConnections) {
      refusal = "refused a connection: " + std::to_string(connections_.size()) +
                " connections are open, the limit";
    }
    if (!refusal.empty()) {
      refuse(refusal);  // the line first: a peer that sees the close may look for it
      asio::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), nextConnection_++, budget_,
                                                   weak_from_this());
    connections_[connection->number] = connection;
    open_.store(connections_.size());
    read(connection);
  }

  // A refused connection: a line of its own while the window's burst lasts, then counted for
  // the window's summary line.
  void refuse(const std::string& refusal) {
    LogRateLimiter::Decision decision = refusals_.admit(std::chrono::steady_clock::now());
    reportRefusals(decision.closedWindowCount);
    if (decision.ownLine) {
      log(refusal);
      return;
    }
    armRefusalSummary();
  }

  void armRefusalSummary() {
    std::optional<LogRateLimiter::Clock::time_point> end = refusals_.windowEnd();
    if (refusalSummaryArmed_ || !end) return;
    refusalSummaryArmed_ = true;
    refusalSummary_.expires_at(*end);
    refusalSummary_.async_wait([this](const asio::error_code& error) {
      refusalSummaryArmed_ = false;
      if (error) return;
      reportRefusals(refusals_.closedCount(std::chrono::steady_clock::now()));
      armRefusalSummary();  // a window opened by a refusal while this timer was armed
    });
  }

  void reportRefusals(std::uint64_t count) {
    if (count == 0) return;
    log("refused " + std::to_string(count) + " more connections within " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(settings_.refusalWindow).count()) +
        " s");
  }

  void read(const std::shared_ptr<Connection>& connection) {
    std::span<std::uint8_t> room = connection->reader.room();
    connection->socket.async_read_some(
        asio::buffer(room.data(), room.size()),
        [this, connection](const asio::error_code& error, std::size_t n) {
          if (connection->closed) return;
          if (error == asio::error::eof) {
            endInput(connection,
                     connection->reader.midFrame() ? "connection ended inside a frame" : "");
            return;
          }
          if (error) {
            close(connection, "read failed: " + error.message());
            return;
          }
          connection->reader.received(n);
          serve(connection);
          giveBackMemory();
        });
  }

  // Whether the connection may not be read now: it is at its share of calls and events in
  // flight, or all connections together are at theirs.
  bool overShare(const Connection& connection) const {
    return connection.inFlight >= settings_.maxInFlight ||
           connection.inFlightBytes >= settings_.maxInFlightBytes ||
           inFlight_ >= settings_.maxInFlightTotal ||
           inFlightBytes_ >= settings_.maxInFlightBytesTotal;
  }

  // Handles the whole frames received, one at a time, while the connection is under its share;
  // then reads more, or, over its share, waits until what it has in flight drains.
  void serve(const std::shared_ptr<Connection>& connection) {
    FrameReader& reader = connection->reader;
    ByteView body;
    while (!connection->closed) {
      if (overShare(*connection)) {
        connection->paused = true;
        ++paused_;
        return;
      }
      switch (reader.next(body)) {
        case FrameReader::Status::needMore:
          read(connection);
          return;
        case FrameReader::Status::tooLarge:
          close(connection, "frame of " + std::to_string(reader.announced()) +
                                " bytes is over the limit of " +
                                std::to_string(Frame::kMaxBodySize));
          return;
        case FrameReader::Status::overBudget:
          close(connection, "frame of " + std::to_string(reader.announced()) +
                                " bytes would take the input buffered over all connections past " +
                                std::to_string(budget_.limit()) + " bytes");
          return;
        case FrameReader::Status::frame:
          handleFrame(connection, body);
          break;
      }
    }
  }

  // Something in flight drained: the connections that waited for it and are under their share
  // again go on, in the order they opened.
  void resumePaused() {
    if (paused_ == 0) return;
    std::vector<std::shared_ptr<Connection>> waiting;
    for (const auto& [number, connection] : connections_) {
      if (connection->paused && !overShare(*connection)) waiting.push_back(connection);
    }
    for (const auto& connection : waiting) {
      if (connection->closed || !connection->paused || overShare(*connection)) continue;
      connection->paused = false;
      --paused_;
      serve(connection);
    }
  }

  // A call or event read from connection `number` in a frame of `frameBytes` was answered or
  // handled; the connection may have closed since.
  void drained(std::uint64_t number, std::size_t frameBytes) {
    --inFlight_;
    inFlightBytes_ -= frameBytes;
    letGo_ += frameBytes;
    auto it = connections_.find(number);
    if (it == connections_.end()) return;
    --it->second->inFlight;
    it->second->inFlightBytes -= frameBytes;
  }

  // Returns the memory that freed buffers and frames left to the system, which the allocator
  // would otherwise keep for the process, once nothing is being received or in flight. A trim
  // costs about half a millisecond, so it waits until kTrimAfter bytes have come and gone since
  // the last one; and a little longer, so that the main thread has freed what it decoded.
  void giveBackMemory() {
    std::size_t churn = budget_.drawnInAll() + letGo_;
    if (budget_.inUse() != 0 || inFlight_ != 0 || churn - churnAtTrim_ < kTrimAfter || trimArmed_) {
      return;
    }
    trimAfter(std::chrono::milliseconds(50), kTrimFollowUps);
  }

  // Trims after `delay` unless something is being received or in flight again (the next drain
  // then tries again). The main thread may free what it decoded later than the delay on a busy
  // machine, and nothing here would then trim again: each trim is followed by `followUps` more,
  // each ten times later than the one before, which find little to give back when all went in
  // time.
  void trimAfter(std::chrono::milliseconds delay, int followUps) {
    trimArmed_ = true;
    trimTimer_.expires_after(delay);
    trimTimer_.async_wait([this, delay, followUps](const asio::error_code& error) {
      trimArmed_ = false;
      if (error) return;
      if (budget_.inUse() != 0 || inFlight_ != 0) return;
      churnAtTrim_ = budget_.drawnInAll() + letGo_;
#ifdef __GLIBC__
      ::malloc_trim(0);
#endif
      if (followUps > 0) trimAfter(delay * 10, followUps - 1);
    });
  }

  // The peer sends nothing more. It gets the replies to the calls it sent; host calls stop
  // waiting for it. `reason`, when not empty, goes to one diagnostic line.
  void endInput(const std::shared_ptr<Connection>& connection, const std::string& reason) {
    connection->reader.reset();
    connection->inputEnded = true;
    if (!reason.empty()) {
      log("closing connection " + std::to_string(connection->number) + ": " + reason);
    }
    stopAwaiting(connection->number);
    finishIfDone(connection);
    giveBackMemory();
  }

  // Host calls stop waiting for connection `number`; those left without anyone to answer them
  // get zero bytes.
  void stopAwaiting(std::uint64_t number) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.awaiting.erase(number) != 0 && it->second.awaiting.empty()) {
        BinaryReply answer = std::move(it->second.reply);
        it = pending_.erase(it);
        std::move(answer).run({});
      } else {
        ++it;
      }
    }
  }

  // Returns whether the connection stays open.
  bool handleFrame(const std::shared_ptr<Connection>& connection, ByteView body) {
    auto frame = AppFrame::decode(body);
    if (!frame.ok()) {
      close(connection, frame.error());
      return false;
    }
    const std::size_t frameBytes = Frame::kHeaderSize + body.size();
    if (auto* call = std::get_if<CallFrame>(&frame.value())) {
      std::size_t limit = DecodedSize::limitFor(frameBytes);
      if (DecodedSize::callOver(call->message, limit)) {
        log("call " + std::to_string(call->id) + " on connection " +
            std::to_string(connection->number) + ": its message would take more than " +
            std::to_string(limit) + " bytes once decoded; answered with zero bytes");
        send(connection, AppFrame::encode(ReplyFrame{call->id, {}}));
        return !connection->closed;
      }
      ++connection->unanswered;
      takeInFlight(*connection, frameBytes);
      // The messenger runs this exactly once (zero bytes for a reply dropped unanswered), on
      // whichever thread answers.
      messenger_.deliver(std::move(call->channel), std::move(call->message),
                         [to = connection->replies, id = call->id, frameBytes](Bytes reply) {
                           if (auto core = to->core.lock()) {
                             core->reply(to->connection, id, frameBytes, std::move(reply));
                           }
                         });
    } else if (auto* reply = std::get_if<ReplyFrame>(&frame.value())) {
      auto it = pending_.find(reply->id);
      // A reply nobody waits for (a later one, or one for another connection) is dropped.
      if (it != pending_.end() && it->second.awaiting.count(connection->number) != 0) {
        BinaryReply answer = std::move(it->second.reply);
        pending_.erase(it);
        std::move(answer).run(std::move(reply->reply));
      }
    } else {
      takeInFlight(*connection, frameBytes);
      events_(std::move(std::get<EventFrame>(frame.value()).event),
              EventReceipt([to = connection->replies, frameBytes] {
                if (auto core = to->core.lock()) core->handled(to->connection, frameBytes);
              }));
    }
    return !connection->closed;
  }

  // A call or event of `frameBytes` is handed on from `connection`.
  void takeInFlight(Connection& connection, std::size_t frameBytes) {
    ++connection.inFlight;
    connection.inFlightBytes += frameBytes;
    ++inFlight_;
    inFlightBytes_ += frameBytes;
  }

  void broadcast(std::string channel, Bytes message, BinaryReply reply) {
    // Only a connection that still reads can answer. Copied: a write can close a connection
    // (and change the map) on the way.
    std::vector<std::shared_ptr<Connection>> targets;
    for (const auto& [number, connection] : connections_) {
      if (!connection->inputEnded) targets.push_back(connection);
    }
    if (targets.empty()) {
      if (reply) std::move(reply).run({});
      return;
    }
    std::int64_t id = nextCallId_++;
    // A call that wants no answer is sent and forgotten: a reply to it is dropped as unknown.
    if (reply) {
      Pending pending{std::move(reply), {}};
      for (const auto& connection : targets) pending.awaiting.insert(connection->number);
      pending_.emplace(id, std::move(pending));
      if (pending_.size() > settings_.maxHostCallsWaiting) {
        BinaryReply oldest = std::move(pending_.begin()->second.reply);
        pending_.erase(pending_.begin());
        std::move(oldest).run({});
      }
    }
    Bytes frame = AppFrame::encode(CallFrame{id, std::move(channel), std::move(message)});
    for (const auto& connection : targets) send(connection, frame);
  }

  // A reply frame for a call read from connection `number` in a frame of `frameBytes`; the
  // connection may have closed since.
  void answered(std::uint64_t number, std::size_t frameBytes, Bytes frame) {
    drained(number, frameBytes);
    auto it = connections_.find(number);
    if (it != connections_.end()) {
      std::shared_ptr<Connection> connection = it->second;
      --connection->unanswered;
      send(connection, std::move(frame));
      finishIfDone(connection);
    }
    resumePaused();
    giveBackMemory();
  }

  // Queues `frame` for the peer and starts writing unless a write is under way. Output beyond
  // the limits closes the connection.
  void send(const std::shared_ptr<Connection>& connection, Bytes frame) {
    if (connection->closed) return;
    connection->queued += frame.size();
    queuedTotal_ += frame.size();
    connection->outbox.push_back(std::move(frame));
    if (connection->queued > settings_.maxQueuedOutput) {
      close(connection, "peer stopped reading; output over the limit");
      return;
    }
    if (queuedTotal_ > settings_.maxQueuedOutputTotal) {
      // The peer that holds most is the one that stopped reading, whichever peer this frame
      // is for.
      std::shared_ptr<Connection> largest = connection;
      for (const auto& [number, other] : connections_) {
        if (other->queued > largest->queued) largest = other;
      }
      close(largest,
            "peer stopped reading; its output is the largest while the output over "
            "all connections is over the limit");
      if (connection->closed) return;
    }
    if (!connection->writing) {
      connection->writing = true;
      writeNext(connection);
    }
  }

  // `writing` is set and the outbox holds at least one frame.
  void writeNext(const std::shared_ptr<Connection>& connection) {
    // The front frame stays put while others are queued behind it.
    asio::async_write(connection->socket, asio::buffer(connection->outbox.front()),
                      [this, connection](const asio::error_code& error, std::size_t) {
                        if (connection->closed) return;
                        if (error) {
                          // A peer that finished sending may have gone altogether: no fault.
                          close(connection, connection->inputEnded
                                                ? std::string()
                                                : "write failed: " + error.message());
                          return;
                        }
                        std::size_t size = connection->outbox.front().size();
                        connection->queued -= size;
                        queuedTotal_ -= size;
                        letGo_ += size;
                        connection->outbox.pop_front();
                        if (!connection->outbox.empty()) {
                          writeNext(connection);
                          return;
                        }
                        connection->writing = false;
                        finishIfDone(connection);
                        giveBackMemory();
                      });
  }

  // The connection whose input ended, with every call answered and written, is closed.
  void finishIfDone(const std::shared_ptr<Connection>& connection) {
    if (!connection->closed && connection->inputEnded && connection->unanswered == 0 &&
        !connection->writing) {
      close(connection);
    }
  }

  // `reason`, when not empty, goes to one diagnostic line.
  void close(std::shared_ptr<Connection> connection, const std::string& reason = {}) {
    if (connection->closed) return;
    connection->closed = true;
    if (!reason.empty()) {
      log("closing connection " + std::to_string(connection->number) + ": " + reason);
    }
    asio::error_code ignored;
    connection->socket.shutdown(Protocol::socket::shutdown_both, ignored);
    // Its reads and writes end without touching its buffers again.
    connection->socket.close(ignored);
    queuedTotal_ -= connection->queued;
    letGo_ += connection->queued;
    connection->queued = 0;
    std::deque<Bytes>().swap(connection->outbox);
    connection->reader.reset();
    if (connection->paused) {
      connection->paused = false;
      --paused_;
    }
    connections_.erase(connection->number);
    open_.store(connections_.size());
    stopAwaiting(connection->number);
    giveBackMemory();
  }

  EngineMessenger& messenger_;
  WindowServerEventSink events_;
  const Settings settings_;
  FrameReader::Budget budget_;  // outlives the connections, whose readers draw on it
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Protocol::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  LogRateLimiter refusals_;
  asio::steady_timer refusalSummary_;
  bool refusalSummaryArmed_ = false;
  asio::steady_timer trimTimer_;
  bool trimArmed_ = false;
  std::thread thread_;
  std::filesystem::path path_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::map<std::int64_t, Pending> pending_;
  std::size_t queuedTotal_ = 0;  // the connections' `queued` added up
  // Calls and events in flight, and their frames' bytes, over all connections, those of
  // connections closed since included: the engine still holds them.
  std::size_t inFlight_ = 0;
  std::size_t inFlightBytes_ = 0;
  std::size_t paused_ = 0;  // connections paused
  // Bytes of frames ever let go: calls and events drained, output written or dropped. With the
  // budget's drawnInAll(), what has come and gone, and what had at the last trim.
  std::size_t letGo_ = 0;
  std::size_t churnAtTrim_ = 0;
  std::uint64_t nextConnection_ = 1;
  std::int64_t nextCallId_ = 1;
  std::atomic<std::size_t> open_{0};
};

Result<std::unique_ptr<AppSocketServer>, std::string> AppSocketServer::open(
    const std::filesystem::path& path, EngineMessenger& messenger, WindowServerEventSink events,
    Settings settings) {
  auto core = std::make_shared<Core>(messenger, std::move(events), std::move(settings));
  if (auto error = core->listen(path)) return *error;
  std::unique_ptr<AppSocketServer> server(new AppSocketServer(std::move(core), messenger));
  messenger.attach(server.get());
  return server;
}

AppSocketServer::~AppSocketServer() {
  messenger_.attach(nullptr);
  core_->stop();
}

void AppSocketServer::callUi(const std::string& channel, Bytes message, BinaryReply reply) {
  core_->callUi(channel, std::move(message), std::move(reply));
}

std::size_t AppSocketServer::connectionCount() const {
  return core_->connectionCount();
}

}  // namespace tvx::sim
