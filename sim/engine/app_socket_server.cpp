#include "engine/app_socket_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "engine/app_frame.h"

namespace tvx::sim {

namespace {

using Protocol = asio::local::stream_protocol;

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
  explicit Connection(Protocol::socket s, std::uint64_t n) : socket(std::move(s)), number(n) {}

  Protocol::socket socket;
  std::uint64_t number;
  std::uint8_t header[AppFrame::kHeaderSize] = {};
  Bytes body;
  bool closed = false;  // server thread only

  // Output, shared with the threads that answer calls: a frame is written by the answering
  // thread itself when nothing is queued or being written, otherwise queued here for the
  // server's thread. Frames never interleave.
  std::mutex mutex;
  std::deque<Bytes> outbox;  // the front one is being written while `writing`
  std::size_t queued = 0;
  bool writing = false;  // the server's thread owns the output until it has emptied it
  bool writable = true;  // false once closing: nobody touches the socket's output any more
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
    while (!connections_.empty()) close(connections_.begin()->second, std::nullopt);
  }

  struct Pending {
    BinaryReply reply;
    std::set<std::uint64_t> awaiting;  // connections that got the call and are still open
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
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != settings_.allowedUid) {
      log("refused a connection from another user");
      asio::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), nextConnection_++);
    connections_[connection->number] = connection;
    open_.store(connections_.size());
    readHeader(connection);
  }

  void readHeader(const std::shared_ptr<Connection>& connection) {
    asio::async_read(
        connection->socket, asio::buffer(connection->header),
        [this, connection](const asio::error_code& error, std::size_t) {
          if (connection->closed) return;
          if (error) {
            close(connection, error == asio::error::eof
                                  ? std::nullopt
                                  : std::optional<std::string>("read failed: " + error.message()));
            return;
          }
          std::uint32_t size = AppFrame::bodySize(connection->header);
          if (size > AppFrame::kMaxBodySize) {
            close(connection, "frame of " + std::to_string(size) + " bytes is over the limit of " +
                                  std::to_string(AppFrame::kMaxBodySize));
            return;
          }
          connection->body.assign(size, 0);
          readBody(connection);
        });
  }

  void readBody(const std::shared_ptr<Connection>& connection) {
    asio::async_read(connection->socket, asio::buffer(connection->body),
                     [this, connection](const asio::error_code& error, std::size_t) {
                       if (connection->closed) return;
                       if (error) {
                         close(connection, "connection ended inside a frame");
                         return;
                       }
                       Bytes body = std::move(connection->body);
                       connection->body = {};
                       if (handleFrame(connection, body)) readHeader(connection);
                     });
  }

  // Returns whether the connection stays open.
  bool handleFrame(const std::shared_ptr<Connection>& connection, const Bytes& body) {
    auto frame = AppFrame::decode(body);
    if (!frame.ok()) {
      close(connection, frame.error());
      return false;
    }
    if (auto* call = std::get_if<CallFrame>(&frame.value())) {
      std::weak_ptr<Core> core = weak_from_this();
      std::weak_ptr<Connection> target = connection;
      std::int64_t id = call->id;
      messenger_.deliver(std::move(call->channel), std::move(call->message),
                         [core, target, id](Bytes reply) {
                           auto self = core.lock();
                           auto open = target.lock();
                           if (!self || !open) return;
                           self->write(open, AppFrame::encode(ReplyFrame{id, reply}));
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
    if (connections_.empty()) {
      std::move(reply).run({});
      return;
    }
    std::int64_t id = nextCallId_++;
    Pending pending{std::move(reply), {}};
    for (const auto& [number, connection] : connections_) pending.awaiting.insert(number);
    pending_.emplace(id, std::move(pending));
    Bytes frame = AppFrame::encode(CallFrame{id, std::move(channel), std::move(message)});
    // Copy the list: a write can close a connection (and change the map) on the way.
    auto targets = connections_;
    for (const auto& [number, connection] : targets) write(connection, frame);
  }

  // Sends `frame` on `connection`: at once from the calling thread when its output is idle and
  // the socket takes the frame whole, otherwise (the rest of it) through the server's thread.
  // Any thread.
  void write(const std::shared_ptr<Connection>& connection, Bytes frame) {
    bool start = false;
    bool over = false;
    {
      std::lock_guard lock(connection->mutex);
      if (!connection->writable) return;
      if (!connection->writing) {
        std::size_t written = sendNow(connection->socket.native_handle(), frame);
        if (written == frame.size()) return;
        frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(written));
        connection->writing = true;
        start = true;
      }
      connection->queued += frame.size();
      connection->outbox.push_back(std::move(frame));
      over = connection->queued > settings_.maxQueuedOutput;
    }
    if (over) {
      asio::post(io, [this, connection] {
        close(connection, "peer stopped reading; output over the limit");
      });
    } else if (start) {
      asio::post(io, [this, connection] { writeNext(connection); });
    }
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
                          close(connection, "write failed: " + error.message());
                          return;
                        }
                        bool more;
                        {
                          std::lock_guard lock(connection->mutex);
                          connection->queued -= connection->outbox.front().size();
                          connection->outbox.pop_front();
                          more = !connection->outbox.empty();
                          if (!more) connection->writing = false;
                        }
                        if (more) writeNext(connection);
                      });
  }

  void close(std::shared_ptr<Connection> connection, const std::optional<std::string>& reason) {
    if (connection->closed) return;
    connection->closed = true;
    {
      // Once this is released no answering thread writes to the socket any more.
      std::lock_guard lock(connection->mutex);
      connection->writable = false;
    }
    if (reason) log("closing connection " + std::to_string(connection->number) + ": " + *reason);
    asio::error_code ignored;
    connection->socket.shutdown(Protocol::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
    connections_.erase(connection->number);
    open_.store(connections_.size());
    for (auto it = pending_.begin(); it != pending_.end();) {
      it->second.awaiting.erase(connection->number);
      if (it->second.awaiting.empty()) {
        BinaryReply answer = std::move(it->second.reply);
        it = pending_.erase(it);
        std::move(answer).run({});
      } else {
        ++it;
      }
    }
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
