#include "engine/app_socket_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "engine/app_frame.h"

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

// Writes as much of `frame` as the socket takes now, without waiting; how much that was.
std::size_t sendNow(int fd, const Bytes& frame) {
  std::size_t written = 0;
  while (written < frame.size()) {
    ssize_t n =
        ::send(fd, frame.data() + written, frame.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

struct Connection {
  Connection(Protocol::socket s, std::uint64_t n, std::weak_ptr<AppSocketServer::Core> c)
      : socket(std::move(s)), number(n), core(std::move(c)) {}

  Protocol::socket socket;
  std::uint64_t number;
  std::weak_ptr<AppSocketServer::Core> core;  // for the threads that answer its calls
  bool closed = false;                        // server thread only

  // The frame being received; server thread only. `body` holds `room` bytes, the first
  // `received` of them read; it grows as the frame's `expected` bytes arrive. `pooled` of its
  // room count against the server's shared input limit.
  std::uint8_t header[AppFrame::kHeaderSize] = {};
  std::unique_ptr<std::uint8_t[]> body;
  std::size_t expected = 0;
  std::size_t received = 0;
  std::size_t room = 0;
  std::size_t pooled = 0;

  // Shared with the threads that answer calls. Output: a frame is written by the answering
  // thread itself when nothing is queued or being written, otherwise queued here for the
  // server's thread. Frames never interleave.
  std::mutex mutex;
  std::deque<Bytes> outbox;  // the front one is being written while `writing`
  std::size_t queued = 0;
  bool writing = false;  // the server's thread owns the output until it has emptied it
  bool writable = true;  // false once closing: nobody touches the socket's output any more
  // Calls read from the peer whose reply is not yet written or queued.
  std::size_t unanswered = 0;
  // The peer sends nothing more: the connection closes once `unanswered` is 0 and the output
  // idle.
  bool inputEnded = false;
};

}  // namespace

// Everything that runs on the server's thread. Handlers posted to `io` capture the core by raw
// pointer: they run only inside io.run(), which ends before the core is destroyed. Callbacks
// that leave the thread (reply functions) hold a weak reference instead.
class AppSocketServer::Core : public std::enable_shared_from_this<AppSocketServer::Core> {
 public:
  Core(EngineMessenger& messenger, WindowServerEventSink events, Settings settings)
      : messenger_(messenger),
        events_(std::move(events)),
        settings_(std::move(settings)),
        work_(asio::make_work_guard(io)),
        acceptor_(io),
        retryTimer_(io) {}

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
    thread_ = std::thread([this] { io.run(); });
    return std::nullopt;
  }

  void stop() {
    if (thread_.joinable()) {
      asio::post(io, [this] { shutdown(); });
      work_.reset();
      thread_.join();  // run() ends once the closed sockets' handlers have finished
    }
    shutdown();
    for (auto& [id, pending] : pending_) std::move(pending.reply).run({});
    pending_.clear();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Server thread: the connection that the last reply or abandoned call left with nothing to do
  // and its input ended is closed.
  void finishIfDone(const std::shared_ptr<Connection>& connection) {
    if (connection->closed) return;
    {
      std::lock_guard lock(connection->mutex);
      if (!connection->inputEnded || connection->unanswered != 0 || connection->writing) return;
    }
    close(connection);
  }

  void callUi(std::string channel, Bytes message, BinaryReply reply) {
    asio::post(io, [this, channel = std::move(channel), message = std::move(message),
                    reply = std::move(reply)]() mutable {
      broadcast(std::move(channel), std::move(message), std::move(reply));
    });
  }

  std::size_t connectionCount() const { return open_.load(); }

  asio::io_context io;

 private:
  void shutdown() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
    while (!connections_.empty()) close(connections_.begin()->second);
  }

  struct Pending {
    BinaryReply reply;
    std::set<std::uint64_t> awaiting;  // connections that got the call and still read
  };

  void log(const std::string& line) {
    if (settings_.diagnostics) {
      settings_.diagnostics(line);
      return;
    }
    std::fprintf(stderr, "app socket: %s\n", line.c_str());
    std::fflush(stderr);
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
    auto connection =
        std::make_shared<Connection>(std::move(socket), nextConnection_++, weak_from_this());
    connections_[connection->number] = connection;
    open_.store(connections_.size());
    readHeader(connection);
  }

  void readHeader(const std::shared_ptr<Connection>& connection) {
    asio::async_read(connection->socket, asio::buffer(connection->header),
                     [this, connection](const asio::error_code& error, std::size_t) {
                       if (connection->closed) return;
                       if (error) {
                         if (error == asio::error::eof) {
                           endInput(connection);
                         } else {
                           close(connection, "read failed: " + error.message());
                         }
                         return;
                       }
                       std::uint32_t size = AppFrame::bodySize(connection->header);
                       if (size > AppFrame::kMaxBodySize) {
                         close(connection, "frame of " + std::to_string(size) +
                                               " bytes is over the limit of " +
                                               std::to_string(AppFrame::kMaxBodySize));
                         return;
                       }
                       connection->expected = size;
                       connection->received = 0;
                       if (size == 0) {
                         completeFrame(connection);
                       } else if (grow(connection)) {
                         readBody(connection);
                       }
                     });
  }

  // Makes room for more of the frame: all of a small one, otherwise twice what there is (at
  // least kSmallFrame), never more than the frame. False when the connection was closed
  // because the shared input limit does not allow it.
  bool grow(const std::shared_ptr<Connection>& connection) {
    std::size_t room = std::min(connection->expected,
                                std::max(connection->room * 2, AppSocketServer::kSmallFrame));
    std::size_t pooled =
        room > AppSocketServer::kSmallFrame ? room - AppSocketServer::kSmallFrame : 0;
    std::size_t more = pooled - connection->pooled;
    if (more > settings_.maxBufferedInput - pooled_) {
      close(connection, "frame of " + std::to_string(connection->expected) +
                            " bytes would take the input buffered over all connections past " +
                            std::to_string(settings_.maxBufferedInput) + " bytes");
      return false;
    }
    pooled_ += more;
    connection->pooled = pooled;
    drawnSinceTrim_ += more;
    // Not zeroed: its pages are touched only as the frame's bytes arrive.
    auto body = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    if (connection->received != 0) {
      std::memcpy(body.get(), connection->body.get(), connection->received);
    }
    connection->body = std::move(body);
    connection->room = room;
    return true;
  }

  void readBody(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->body.get() + connection->received,
                     connection->room - connection->received),
        [this, connection](const asio::error_code& error, std::size_t n) {
          if (connection->closed) return;
          if (error) {
            if (error == asio::error::eof) {
              endInput(connection, "connection ended inside a frame");
            } else {
              close(connection, "read failed: " + error.message());
            }
            return;
          }
          connection->received += n;
          if (connection->received == connection->expected) {
            completeFrame(connection);
          } else if (connection->received < connection->room || grow(connection)) {
            readBody(connection);
          }
        });
  }

  void completeFrame(const std::shared_ptr<Connection>& connection) {
    auto body = std::move(connection->body);
    std::size_t size = connection->expected;
    dropInput(*connection);
    if (handleFrame(connection, ByteView(body.get(), size))) readHeader(connection);
    body.reset();
    giveBackMemory();
  }

  // Server thread: forgets the frame being received.
  void dropInput(Connection& connection) {
    pooled_ -= connection.pooled;
    connection.pooled = 0;
    connection.body.reset();
    connection.room = connection.received = connection.expected = 0;
  }

  // Once no large frame is buffered any more, returns the memory that large frames left free
  // to the system: the allocator would otherwise keep it for the process. A trim costs about
  // half a millisecond, so it waits until kTrimAfter bytes have been drawn on the shared limit.
  void giveBackMemory() {
    if (pooled_ != 0 || drawnSinceTrim_ < kTrimAfter) return;
    drawnSinceTrim_ = 0;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  }

  // Server thread: the peer sends nothing more. It gets the replies to the calls it sent;
  // host calls stop waiting for it. `reason`, when not empty, goes to one diagnostic line.
  void endInput(const std::shared_ptr<Connection>& connection, const std::string& reason = {}) {
    dropInput(*connection);
    giveBackMemory();
    {
      std::lock_guard lock(connection->mutex);
      connection->inputEnded = true;
    }
    if (!reason.empty()) {
      log("closing connection " + std::to_string(connection->number) + ": " + reason);
    }
    stopAwaiting(connection->number);
    finishIfDone(connection);
  }

  // Server thread: host calls stop waiting for connection `number`; those left without anyone
  // to answer them get zero bytes.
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
      {
        std::lock_guard lock(connection->mutex);
        ++connection->unanswered;
      }
      // The messenger runs this exactly once (zero bytes for a reply dropped unanswered).
      std::weak_ptr<Connection> target = connection;
      std::int64_t id = call->id;
      messenger_.deliver(std::move(call->channel), std::move(call->message),
                         [target, id](Bytes reply) {
                           auto open = target.lock();
                           auto core = open ? open->core.lock() : nullptr;
                           if (core) core->reply(open, AppFrame::encode(ReplyFrame{id, reply}));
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
    return true;
  }

  void broadcast(std::string channel, Bytes message, BinaryReply reply) {
    // Only a connection that still reads can answer. Copied: a write can close a connection
    // (and change the map) on the way.
    std::vector<std::shared_ptr<Connection>> targets;
    for (const auto& [number, connection] : connections_) {
      std::lock_guard lock(connection->mutex);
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
    for (const auto& connection : targets) write(connection, frame);
  }

  // The reply to a call read from `connection`. Any thread.
  void reply(const std::shared_ptr<Connection>& connection, Bytes frame) {
    if (write(connection, std::move(frame), true)) {
      asio::post(io, [this, connection] { finishIfDone(connection); });
    }
  }

  // Sends `frame` on `connection`: at once from the calling thread when its output is idle and
  // the socket takes the frame whole, otherwise (the rest of it) through the server's thread.
  // `answers`: the frame is the reply to one of the connection's calls. Returns whether that
  // left the connection done (its input ended, every call answered, the output idle), for the
  // caller to have it closed. Any thread.
  bool write(const std::shared_ptr<Connection>& connection, Bytes frame, bool answers = false) {
    bool start = false;
    const char* over = nullptr;
    {
      std::lock_guard lock(connection->mutex);
      if (answers) --connection->unanswered;
      if (!connection->writable) return false;
      if (!connection->writing) {
        std::size_t written = sendNow(connection->socket.native_handle(), frame);
        if (written == frame.size()) {
          return connection->inputEnded && connection->unanswered == 0;
        }
        frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(written));
        connection->writing = true;
        start = true;
      }
      std::size_t size = frame.size();
      connection->queued += size;
      std::size_t total = queuedTotal_.fetch_add(size) + size;
      connection->outbox.push_back(std::move(frame));
      if (connection->queued > settings_.maxQueuedOutput) {
        over = "peer stopped reading; output over the limit";
      } else if (total > settings_.maxQueuedOutputTotal) {
        over = "peer stopped reading; output over all connections over the limit";
      }
    }
    if (over != nullptr) {
      asio::post(io, [this, connection, over] { close(connection, std::string(over)); });
    } else if (start) {
      asio::post(io, [this, connection] { writeNext(connection); });
    }
    return false;
  }

  // Server thread; `writing` is set and the outbox holds at least one frame.
  void writeNext(const std::shared_ptr<Connection>& connection) {
    if (connection->closed) return;
    const Bytes* front;
    {
      std::lock_guard lock(connection->mutex);
      front = &connection->outbox.front();  // stays put while other frames are queued behind it
    }
    asio::async_write(connection->socket, asio::buffer(*front),
                      [this, connection](const asio::error_code& error, std::size_t) {
                        if (connection->closed) return;
                        if (error) {
                          bool finished;
                          {
                            std::lock_guard lock(connection->mutex);
                            finished = connection->inputEnded;
                          }
                          // A peer that finished sending may have gone altogether: no fault.
                          close(connection,
                                finished ? std::string() : "write failed: " + error.message());
                          return;
                        }
                        bool more;
                        bool done = false;
                        {
                          std::lock_guard lock(connection->mutex);
                          std::size_t size = connection->outbox.front().size();
                          connection->queued -= size;
                          queuedTotal_ -= size;
                          connection->outbox.pop_front();
                          more = !connection->outbox.empty();
                          if (!more) {
                            connection->writing = false;
                            done = connection->inputEnded && connection->unanswered == 0;
                          }
                        }
                        if (more) {
                          writeNext(connection);
                        } else if (done) {
                          close(connection);
                        }
                      });
  }

  // Server thread. `reason`, when not empty, goes to one diagnostic line.
  void close(std::shared_ptr<Connection> connection, const std::string& reason = {}) {
    if (connection->closed) return;
    connection->closed = true;
    {
      // Once this is released no answering thread writes to the socket any more.
      std::lock_guard lock(connection->mutex);
      connection->writable = false;
      queuedTotal_ -= connection->queued;
      connection->queued = 0;
    }
    if (!reason.empty()) {
      log("closing connection " + std::to_string(connection->number) + ": " + reason);
    }
    asio::error_code ignored;
    connection->socket.shutdown(Protocol::socket::shutdown_both, ignored);
    connection->socket.close(ignored);  // its reads end without touching `body` again
    dropInput(*connection);
    connections_.erase(connection->number);
    open_.store(connections_.size());
    stopAwaiting(connection->number);
    giveBackMemory();
  }

  EngineMessenger& messenger_;
  WindowServerEventSink events_;
  Settings settings_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Protocol::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  std::thread thread_;
  std::filesystem::path path_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::map<std::int64_t, Pending> pending_;
  std::size_t pooled_ = 0;          // the connections' `pooled` added up
  std::size_t drawnSinceTrim_ = 0;  // bytes drawn on the shared input limit since the last trim
  std::atomic<std::size_t> queuedTotal_{0};  // the connections' `queued` added up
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
