#include "server.h"

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "channel/frame.h"
#include "channel/frame_reader.h"

namespace tvx::daemon {

namespace {

constexpr auto kWatchInterval = std::chrono::seconds(2);

}  // namespace

// One client connection. Lives while a read or write is pending on it.
class Server::Session : public std::enable_shared_from_this<Server::Session> {
 public:
  Session(asio::local::stream_protocol::socket socket, Server& server, Peer peer)
      : socket_(std::move(socket)), server_(server), peer_(std::move(peer)) {}

  void start() { read(); }

  void sendReply(std::int64_t id, ValueList values) {
    if (!socket_.is_open()) return;
    ValueList frame;
    frame.reserve(values.size() + 1);
    frame.push_back(Value::integer(id));
    for (Value& v : values) frame.push_back(std::move(v));
    std::vector<std::uint8_t> bytes = Frame::of(Value(std::move(frame)));
    // A reply alone may be larger than the bound (up to a frame); queued ones may not.
    if (!writes_.empty() && queued_ + bytes.size() > kMaxQueuedOutput) {
      drop("more than " + std::to_string(kMaxQueuedOutput) +
           " bytes of replies waiting to be read");
      return;
    }
    queued_ += bytes.size();
    writes_.push_back(std::move(bytes));
    if (writes_.size() == 1) writeNext();
  }

 private:
  void read() {
    std::span<std::uint8_t> room = reader_.room();
    socket_.async_read_some(asio::buffer(room.data(), room.size()),
                            [self = shared_from_this()](std::error_code ec, std::size_t n) {
                              // Closed since the read finished: the reader was reset.
                              if (ec || !self->socket_.is_open()) {
                                self->close();
                                return;
                              }
                              self->reader_.received(n);
                              if (self->handleFrames()) self->read();
                            });
  }

  // Handles every complete frame; false when the connection was closed.
  bool handleFrames() {
    ByteView body;
    for (;;) {
      switch (reader_.next(body)) {
        case FrameReader::Status::needMore:
          return true;
        case FrameReader::Status::tooLarge:
        case FrameReader::Status::overBudget:  // (no budget: frames are bounded one by one)
          drop("a frame over 16 MiB");
          return false;
        case FrameReader::Status::frame:
          break;
      }
      auto request = parseRequest(body);
      if (!request) {
        drop(request.error());
        return false;
      }
      std::int64_t id = request.value().id;
      std::weak_ptr<Session> weak = weak_from_this();
      Server& server = server_;
      server_.service_.handle(request.value(), peer_, [weak, &server, id](ValueList values) {
        asio::post(server.io_, [weak, &server, id, values = std::move(values)]() mutable {
          server.deliver(weak, id, std::move(values));
        });
      });
      if (!socket_.is_open()) return false;
    }
  }

  void drop(const std::string& why) {
    server_.log_.write("closed connection " + std::to_string(peer_.connection) + ": " + why);
    close();
  }

  void writeNext() {
    asio::async_write(socket_, asio::buffer(writes_.front()),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->queued_ -= self->writes_.front().size();
                        self->writes_.pop_front();
                        if (!self->writes_.empty()) self->writeNext();
                      });
  }

  void close() {
    std::error_code ignored;
    socket_.close(ignored);
    // Given back now, not when the last pending handler lets go of the session.
    bool heldMuch = queued_ > kMaxQueuedOutput / 4;
    std::deque<std::vector<std::uint8_t>>().swap(writes_);
    queued_ = 0;
    reader_.reset();
    // The allocator keeps freed memory for reuse unless told; a peer that made the daemon hold
    // much of it is rare enough to pay for the walk.
    if (heldMuch) ::malloc_trim(0);
  }

  asio::local::stream_protocol::socket socket_;
  Server& server_;
  const Peer peer_;
  FrameReader reader_;
  std::deque<std::vector<std::uint8_t>> writes_;
  std::size_t queued_ = 0;  // bytes in writes_
};

Server::Server(asio::io_context& io, std::filesystem::path socketPath, HelperService& service,
               DaemonLog& log, ReplyHold hold)
    : io_(io),
      socketPath_(std::move(socketPath)),
      service_(service),
      log_(log),
      acceptor_(io),
      watchdog_(io),
      acceptRetry_(io),
      signals_(io, SIGTERM, SIGINT),
      refusalSummary_(io),
      hold_(hold) {}

void Server::deliver(const std::weak_ptr<Session>& session, std::int64_t id, ValueList values) {
  ++replies_;
  if (hold_.every == 0 || replies_ % hold_.every != 0) {
    if (auto live = session.lock()) live->sendReply(id, std::move(values));
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io_, hold_.delay);
  timer->async_wait([timer, session, id, values = std::move(values)](std::error_code ec) mutable {
    if (ec) return;
    if (auto live = session.lock()) live->sendReply(id, std::move(values));
  });
}

bool Server::listen() {
  struct stat st {};
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log_.write("cannot serve: " + socketPath_.string() + " is not a socket");
      return false;
    }
    ::unlink(socketPath_.c_str());
  }
  std::error_code ec;
  asio::local::stream_protocol::endpoint endpoint(socketPath_.string());
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log_.write("cannot serve on " + socketPath_.string() + ": " + ec.message());
    return false;
  }
  ::chmod(socketPath_.c_str(), 0666);
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    socketInode_ = st.st_ino;
    socketDevice_ = st.st_dev;
  }
  return true;
}

void Server::run() {
  accept();
  watchSocket();
  signals_.async_wait([this](std::error_code ec, int) {
    if (!ec) {
      log_.write("ending on a signal");
      stop();
    }
  });
  io_.run();
  reportRefusals(refusals_.remainingCount());
}

void Server::stop() {
  io_.stop();
}

void Server::removeSocket() {
  struct stat st {};
  if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_ino == socketInode_ &&
      st.st_dev == socketDevice_) {
    ::unlink(socketPath_.c_str());
  }
}

void Server::accept() {
  acceptor_.async_accept([this](std::error_code ec, asio::local::stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or similar: try again a little later instead of spinning.
      log_.write("accepting failed: " + ec.message());
      acceptRetry_.expires_after(std::chrono::milliseconds(100));
      acceptRetry_.async_wait([this](std::error_code waitError) {
        if (!waitError) accept();
      });
      return;
    }
    {
      std::uint64_t number = ++nextConnection_;
      struct ucred credentials {};
      socklen_t length = sizeof credentials;
      bool known =
          ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
      if (!known || !service_.allowsPeer(credentials.uid)) {
        std::error_code ignored;
        socket.close(ignored);
        refuse(number);
      } else {
        Peer peer{credentials.uid, credentials.gid, credentials.pid, number,
                  PeerProcess::ofSocket(socket.native_handle())};
        std::make_shared<Session>(std::move(socket), *this, std::move(peer))->start();
      }
    }
    accept();
  });
}

void Server::refuse(std::uint64_t connection) {
  LogRateLimiter::Decision decision = refusals_.admit(std::chrono::steady_clock::now());
  reportRefusals(decision.closedWindowCount);
  if (decision.ownLine) {
    log_.write("refused connection " + std::to_string(connection) + ": peer not allowed");
    return;
  }
  armRefusalSummary();
}

void Server::armRefusalSummary() {
  std::optional<LogRateLimiter::Clock::time_point> end = refusals_.windowEnd();
  if (refusalSummaryArmed_ || !end) return;
  refusalSummaryArmed_ = true;
  refusalSummary_.expires_at(*end);
  refusalSummary_.async_wait([this](std::error_code ec) {
    refusalSummaryArmed_ = false;
    if (ec) return;
    reportRefusals(refusals_.closedCount(std::chrono::steady_clock::now()));
    // A window opened by a refusal that came while this timer was armed.
    armRefusalSummary();
  });
}

void Server::reportRefusals(std::uint64_t count) {
  if (count == 0) return;
  log_.write("refused " + std::to_string(count) + " more connections within " +
             std::to_string(kRefusalWindow.count()) + " s: peer not allowed");
}

void Server::watchSocket() {
  watchdog_.expires_after(kWatchInterval);
  watchdog_.async_wait([this](std::error_code ec) {
    if (ec) return;
    struct stat st {};
    if (::lstat(socketPath_.c_str(), &st) != 0 || st.st_ino != socketInode_ ||
        st.st_dev != socketDevice_) {
      log_.write("socket file removed or replaced; ending");
      stop();
      return;
    }
    watchSocket();
  });
}

}  // namespace tvx::daemon
