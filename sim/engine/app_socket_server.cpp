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
#include "engine/app_frame.h"
#include "runtime/diagnostic.h"

namespace tvx::sim {

namespace {

using Protocol = asio::local::stream_protocol;

// What frames being received may draw on the shared input limit before the memory they leave is
// trimmed back to the system: at most this much stays with the process.
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;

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
        retryTimer_(io_) {}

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

  // The reply to call `id` read from connection `number`. Any thread.
  void reply(std::uint64_t number, std::int64_t id, Bytes reply) {
    Bytes frame = AppFrame::encode(ReplyFrame{id, std::move(reply)});
    asio::post(io_, [this, number, frame = std::move(frame)]() mutable {
      answered(number, std::move(frame));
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
      log(refusal);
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
          if (handleFrames(connection)) read(connection);
          giveBackMemory();
        });
  }

  // Handles every whole frame received; false when that closed the connection.
  bool handleFrames(const std::shared_ptr<Connection>& connection) {
    FrameReader& reader = connection->reader;
    ByteView body;
    for (;;) {
      switch (reader.next(body)) {
        case FrameReader::Status::needMore:
          return true;
        case FrameReader::Status::tooLarge:
          close(connection, "frame of " + std::to_string(reader.announced()) +
                                " bytes is over the limit of " +
                                std::to_string(Frame::kMaxBodySize));
          return false;
        case FrameReader::Status::overBudget:
          close(connection, "frame of " + std::to_string(reader.announced()) +
                                " bytes would take the input buffered over all connections past " +
                                std::to_string(budget_.limit()) + " bytes");
          return false;
        case FrameReader::Status::frame:
          if (!handleFrame(connection, body)) return false;
          break;
      }
    }
  }

  // Once no large frame is held any more, returns the memory that large frames left free to
  // the system: the allocator would otherwise keep it for the process. A trim costs about half
  // a millisecond, so it waits until kTrimAfter bytes have been drawn on the shared limit.
  void giveBackMemory() {
    if (budget_.inUse() != 0 || budget_.drawnInAll() - drawnAtTrim_ < kTrimAfter) return;
    drawnAtTrim_ = budget_.drawnInAll();
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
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
    if (auto* call = std::get_if<CallFrame>(&frame.value())) {
      ++connection->unanswered;
      // The messenger runs this exactly once (zero bytes for a reply dropped unanswered), on
      // whichever thread answers.
      messenger_.deliver(std::move(call->channel), std::move(call->message),
                         [to = connection->replies, id = call->id](Bytes reply) {
                           if (auto core = to->core.lock()) {
                             core->reply(to->connection, id, std::move(reply));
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
      events_(std::get<EventFrame>(frame.value()).event);
    }
    return !connection->closed;
  }

  void broadcast(std::string channel, Bytes message, BinaryReply reply) {
    // Only a connection that still reads can answer. Copied: a write can close a connection
    // (and change the map) on the way.
    std::vector<std::shared_ptr<Connection>> targets;
    for (const auto& [number, connection] : connections_) {
      if (!connection->inputEnded) targets.push_back(connection);
    }
    if (targets.empty()) {
      std::move(reply).run({});
      return;
    }
    std::int64_t id = nextCallId_++;
    Pending pending{std::move(reply), {}};
    for (const auto& connection : targets) pending.awaiting.insert(connection->number);
    pending_.emplace(id, std::move(pending));
    Bytes frame = AppFrame::encode(CallFrame{id, std::move(channel), std::move(message)});
    for (const auto& connection : targets) send(connection, frame);
  }

  // A reply frame for a call read from connection `number`, which may have closed since.
  void answered(std::uint64_t number, Bytes frame) {
    auto it = connections_.find(number);
    if (it == connections_.end()) return;
    std::shared_ptr<Connection> connection = it->second;
    --connection->unanswered;
    send(connection, std::move(frame));
    finishIfDone(connection);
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
    } else if (queuedTotal_ > settings_.maxQueuedOutputTotal) {
      close(connection, "peer stopped reading; output over all connections over the limit");
    } else if (!connection->writing) {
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
                        connection->outbox.pop_front();
                        if (!connection->outbox.empty()) {
                          writeNext(connection);
                          return;
                        }
                        connection->writing = false;
                        finishIfDone(connection);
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
    connection->queued = 0;
    std::deque<Bytes>().swap(connection->outbox);
    connection->reader.reset();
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
  std::thread thread_;
  std::filesystem::path path_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::map<std::int64_t, Pending> pending_;
  std::size_t queuedTotal_ = 0;  // the connections' `queued` added up
  std::size_t drawnAtTrim_ = 0;  // the budget's drawnInAll() at the last trim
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
