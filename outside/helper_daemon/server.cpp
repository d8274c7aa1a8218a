#include "helper_daemon/server.h"

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "channel/frame.h"

namespace tvx::daemon {

namespace {

constexpr auto kWatchInterval = std::chrono::seconds(2);

// What frames being received may draw on the shared input limit before the memory they leave is
// trimmed back to the system: at most this much stays with the process.
constexpr std::size_t kTrimAfter = 4u << 20;

}  // namespace

// One kind of refused connection, logged at a bounded rate (LogRateLimiter): a line of its own
// for the first of a window, then one summary line with the count when the window closes (on a
// timer, at the next refusal, or when the server ends). Serving thread.
class Server::RefusalReport {
 public:
  RefusalReport(asio::io_context& io, DaemonLog& log, std::string reason)
      : log_(log), reason_(std::move(reason)), summary_(io) {}

  void refuse(std::uint64_t connection) {
    LogRateLimiter::Decision decision = limiter_.admit(std::chrono::steady_clock::now());
    report(decision.closedWindowCount);
    if (decision.ownLine) {
      log_.write("refused connection " + std::to_string(connection) + ": " + reason_);
      return;
    }
    armSummary();
  }

  // Writes the summary of the refusals still counted.
  void finish() { report(limiter_.remainingCount()); }

 private:
  void armSummary() {
    std::optional<LogRateLimiter::Clock::time_point> end = limiter_.windowEnd();
    if (armed_ || !end) return;
    armed_ = true;
    summary_.expires_at(*end);
    summary_.async_wait([this](std::error_code ec) {
      armed_ = false;
      if (ec) return;
      report(limiter_.closedCount(std::chrono::steady_clock::now()));
      // A window opened by a refusal that came while this timer was armed.
      armSummary();
    });
  }

  void report(std::uint64_t count) {
    if (count == 0) return;
    log_.write("refused " + std::to_string(count) + " more connections within " +
               std::to_string(kRefusalWindow.count()) + " s: " + reason_);
  }

  DaemonLog& log_;
  const std::string reason_;
  LogRateLimiter limiter_{kRefusalWindow, kRefusalBurst};
  asio::steady_timer summary_;
  bool armed_ = false;
};

// One client connection. Lives while a read or write is pending on it; listed in the server's
// sessions from its start until it closes.
class Server::Session : public std::enable_shared_from_this<Server::Session> {
 public:
  Session(asio::local::stream_protocol::socket socket, Server& server, Peer peer)
      : socket_(std::move(socket)),
        server_(server),
        peer_(std::move(peer)),
        budget_(server.budget_),
        reader_(budget_.get()),
        lastInput_(server.limits_.now()) {}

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

  // Closes the connection when it holds part of a frame and has sent nothing since
  // `idleSince`.
  void closeIfIdleSince(ServerLimits::Clock::time_point idleSince) {
    if (socket_.is_open() && reader_.midFrame() && lastInput_ <= idleSince) {
      drop("a partial frame idle for " + std::to_string(server_.limits_.partialFrameIdle.count()) +
           " s");
    }
  }

  bool midFrame() const { return reader_.midFrame(); }
  std::size_t inputBuffer() const { return reader_.capacity(); }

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
                              self->lastInput_ = self->server_.limits_.now();
                              self->reader_.received(n);
                              if (self->handleFrames()) self->read();
                              self->server_.giveBackMemory();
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
          drop("a frame over 16 MiB");
          return false;
        case FrameReader::Status::overBudget:
          drop("a frame of " + std::to_string(reader_.announced()) +
               " bytes would take the input held for all connections past " +
               std::to_string(budget_->limit()) + " bytes");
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
    server_.sessions_.erase(peer_.connection);
    // Given back now, not when the last pending handler lets go of the session.
    bool heldMuch = queued_ > kMaxQueuedOutput / 4;
    std::deque<std::vector<std::uint8_t>>().swap(writes_);
    queued_ = 0;
    reader_.reset();
    // The allocator keeps freed memory for reuse unless told; a peer that made the daemon hold
    // much of it is rare enough to pay for the walk.
    if (heldMuch) ::malloc_trim(0);
    server_.giveBackMemory();
  }

  asio::local::stream_protocol::socket socket_;
  Server& server_;
  const Peer peer_;
  const std::shared_ptr<FrameReader::Budget> budget_;  // outlives the reader
  FrameReader reader_;
  ServerLimits::Clock::time_point lastInput_;  // when bytes last came
  std::deque<std::vector<std::uint8_t>> writes_;
  std::size_t queued_ = 0;  // bytes in writes_
};

Server::Server(asio::io_context& io, std::filesystem::path socketPath, HelperService& service,
               DaemonLog& log, ReplyHold hold, ServerLimits limits)
    : io_(io),
      socketPath_(std::move(socketPath)),
      service_(service),
      log_(log),
      limits_(std::move(limits)),
      budget_(std::make_shared<FrameReader::Budget>(limits_.maxBufferedInput)),
      acceptor_(io),
      watchdog_(io),
      idleCheck_(io),
      acceptRetry_(io),
      signals_(io, SIGTERM, SIGINT),
      notAllowed_(std::make_unique<RefusalReport>(io, log, "peer not allowed")),
      overLimit_(std::make_unique<RefusalReport>(
          io, log, std::to_string(limits_.maxConnections) + " connections open, the limit")),
      hold_(hold) {}

Server::~Server() = default;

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

void Server::start() {
  accept();
  watchSocket();
  watchIdle();
  signals_.async_wait([this](std::error_code ec, int) {
    if (!ec) {
      log_.write("ending on a signal");
      stop();
    }
  });
}

void Server::run() {
  start();
  io_.run();
  notAllowed_->finish();
  overLimit_->finish();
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
    adopt(std::move(socket));
    accept();
  });
}

void Server::adopt(asio::local::stream_protocol::socket socket) {
  std::uint64_t number = ++nextConnection_;
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  bool known =
      ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  RefusalReport* refusal = nullptr;
  if (!known || !service_.allowsPeer(credentials.uid)) {
    refusal = notAllowed_.get();
  } else if (sessions_.size() >= limits_.maxConnections) {
    refusal = overLimit_.get();
  }
  if (refusal != nullptr) {
    std::error_code ignored;
    socket.close(ignored);
    refusal->refuse(number);
    return;
  }
  Peer peer{credentials.uid, credentials.gid, credentials.pid, number,
            PeerProcess::ofSocket(socket.native_handle())};
  auto session = std::make_shared<Session>(std::move(socket), *this, std::move(peer));
  sessions_.emplace(number, session);
  session->start();
}

void Server::closeIdleConnections() {
  ServerLimits::Clock::time_point idleSince = limits_.now() - limits_.partialFrameIdle;
  // Closing takes a session out of the list: the ones to look at are gathered first.
  std::vector<std::shared_ptr<Session>> open;
  open.reserve(sessions_.size());
  for (const auto& [number, session] : sessions_) {
    if (auto live = session.lock()) open.push_back(std::move(live));
  }
  for (const auto& session : open) session->closeIfIdleSince(idleSince);
  giveBackMemory();
}

Server::Held Server::held() const {
  Held held;
  for (const auto& [number, session] : sessions_) {
    auto live = session.lock();
    if (!live) continue;
    ++held.connections;
    if (live->midFrame()) ++held.partialFrames;
    held.inputBuffers += live->inputBuffer();
  }
  return held;
}

void Server::giveBackMemory() {
  if (budget_->inUse() != 0 || budget_->drawnInAll() - drawnAtTrim_ < kTrimAfter) return;
  drawnAtTrim_ = budget_->drawnInAll();
  ::malloc_trim(0);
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

void Server::watchIdle() {
  idleCheck_.expires_after(kIdleCheck);
  idleCheck_.async_wait([this](std::error_code ec) {
    if (ec) return;
    closeIdleConnections();
    watchIdle();
  });
}

}  // namespace tvx::daemon
