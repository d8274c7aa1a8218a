#include "xpc/sim_xpc_connection.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <asio.hpp>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>

#include "channel/message_codec.h"
#include "xpc/helper_launcher.h"

namespace tvx::sim {

namespace {

constexpr std::uint32_t kMaxFrame = 16u * 1024 * 1024;
constexpr auto kRetryInterval = std::chrono::milliseconds(10);
constexpr auto kRelaunchInterval = std::chrono::milliseconds(250);

class RemoteObject : public XpcRemoteObject {
 public:
  RemoteObject(std::shared_ptr<SimXpcConnection> connection, XpcErrorHandler errorHandler)
      : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

  bool conformsTo(std::string_view protocolName) const override {
    return !protocolName.empty() && connection_->remoteInterface() == protocolName;
  }
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply) override {
    connection_->send(std::move(body), std::move(reply), errorHandler_);
  }

 private:
  std::shared_ptr<SimXpcConnection> connection_;
  XpcErrorHandler errorHandler_;
};

std::vector<std::uint8_t> frame(const Value& value) {
  std::vector<std::uint8_t> body = MessageCodec::encode(value);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 4);
  auto length = static_cast<std::uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// The connection's serial queue and everything that lives on it. Every member below the public
// entry points is touched only on the queue's thread.
class SimXpcConnection::Queue {
 public:
  struct Message {
    std::vector<std::uint8_t> body;
    XpcReplyHandler reply;
    XpcErrorHandler error;
  };

  explicit Queue(std::optional<Service> service)
      : service_(std::move(service)),
        work_(asio::make_work_guard(io_)),
        socket_(io_),
        retry_(io_) {}

  asio::io_context& io() { return io_; }
  void run() { io_.run(); }

  void setInvalidationHandler(std::function<void()> handler) {
    onInvalidated_ = std::move(handler);
  }
  void setInterruptionHandler(std::function<void()> handler) {
    onInterrupted_ = std::move(handler);
  }
  void resume() {
    resumed_ = true;
    if (!queued_.empty()) pump();
  }
  void enqueue(Message message) {
    if (ended_) return;
    if (state_ == State::invalidated) {
      if (message.error) message.error(error(XpcErrorKind::invalidated));
      return;
    }
    queued_.push_back(std::move(message));
    if (resumed_) pump();
  }
  // Ends the queue: nothing pending runs any more, and run() returns.
  void shutdown() {
    ended_ = true;
    ++generation_;
    closeSocket();
    retry_.cancel();
    queued_.clear();
    awaiting_.clear();
    writes_.clear();
    onInvalidated_ = nullptr;
    onInterrupted_ = nullptr;
    work_.reset();
  }

 private:
  enum class State { idle, connecting, connected, invalidated };
  struct Awaiting {
    std::vector<std::uint8_t> body;  // to send it again, see lost()
    XpcReplyHandler reply;
    XpcErrorHandler error;
  };
  struct Write {
    std::vector<std::uint8_t> frame;
    XpcErrorHandler undelivered;  // for a message without reply: its error handler
  };

  XpcError error(XpcErrorKind kind) const {
    std::string name = service_ ? service_->name : std::string("(unknown)");
    return XpcError{kind,
                    "The connection to the service " + name + " was " +
                        (kind == XpcErrorKind::interrupted ? "interrupted." : "invalidated.")};
  }

  void pump() {
    if (state_ == State::idle) {
      state_ = State::connecting;
      launched_ = false;
      tryConnect();
    } else if (state_ == State::connected) {
      flush();
    }
  }

  void tryConnect() {
    if (!service_) {
      invalidate();
      return;
    }
    std::error_code ec;
    closeSocket();
    socket_.connect(asio::local::stream_protocol::endpoint(service_->socket.string()), ec);
    if (!ec) {
      connected();
      return;
    }
    bool unreachable = ec.category() == asio::system_category() &&
                       (ec.value() == ENOENT || ec.value() == ECONNREFUSED);
    if (!unreachable) {
      invalidate();
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (launched_ && now >= deadline_) {
      invalidate();
      return;
    }
    // Launch, and launch again now and then while waiting: an instance started while the old
    // one still held the socket's lock ends at once.
    if (!launched_ || now - lastLaunch_ >= kRelaunchInterval) {
      std::error_code ignored;
      if (!std::filesystem::exists(service_->program, ignored)) {
        invalidate();
        return;
      }
      if (!launched_) deadline_ = now + service_->launchWait;
      launched_ = true;
      lastLaunch_ = now;
      std::string failure =
          launchDetached(service_->program, {"--socket", service_->socket.string()});
      if (!failure.empty()) {
        std::fprintf(stderr, "xpc: cannot launch %s: %s\n", service_->name.c_str(),
                     failure.c_str());
        invalidate();
        return;
      }
    }
    retry_.expires_after(kRetryInterval);
    retry_.async_wait([this, generation = generation_](std::error_code waitError) {
      if (waitError || generation != generation_ || state_ != State::connecting) return;
      tryConnect();
    });
  }

  pid_t peerPid() {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) !=
        0) {
      return 0;
    }
    return credentials.pid;
  }

  void connected() {
    state_ = State::connected;
    peer_ = peerPid();
    ++generation_;
    readHeader();
    flush();
  }

  void flush() {
    while (!queued_.empty()) {
      Message message = std::move(queued_.front());
      queued_.pop_front();
      auto decoded = MessageCodec::decode(message.body);
      const ValueList* body = decoded ? decoded.value().getIf<ValueList>() : nullptr;
      if (body == nullptr || body->empty()) {
        if (message.error) message.error(error(XpcErrorKind::invalidated));
        continue;
      }
      std::int64_t id = message.reply ? nextId_++ : 0;
      ValueList request;
      request.reserve(body->size() + 1);
      request.push_back(Value::integer(id));
      request.insert(request.end(), body->begin(), body->end());
      if (message.reply) {
        awaiting_.emplace(id, Awaiting{message.body, std::move(message.reply), message.error});
      }
      writes_.push_back({frame(Value(std::move(request))),
                         id == 0 ? std::move(message.error) : XpcErrorHandler()});
      if (writes_.size() == 1) writeNext();
    }
  }

  void writeNext() {
    asio::async_write(socket_, asio::buffer(writes_.front().frame),
                      [this, generation = generation_](std::error_code ec, std::size_t) {
                        if (generation != generation_) return;
                        if (ec) {
                          lost();
                          return;
                        }
                        writes_.pop_front();
                        if (!writes_.empty()) writeNext();
                      });
  }

  void readHeader() {
    asio::async_read(socket_, asio::buffer(header_),
                     [this, generation = generation_](std::error_code ec, std::size_t) {
                       if (generation != generation_) return;
                       if (ec) {
                         lost();
                         return;
                       }
                       std::uint32_t length = 0;
                       for (int i = 3; i >= 0; --i) length = (length << 8) | header_[i];
                       if (length > kMaxFrame) {
                         std::fprintf(stderr, "xpc: a reply frame over 16 MiB\n");
                         lost();
                         return;
                       }
                       body_.resize(length);
                       readBody();
                     });
  }

  void readBody() {
    asio::async_read(socket_, asio::buffer(body_),
                     [this, generation = generation_](std::error_code ec, std::size_t) {
                       if (generation != generation_) return;
                       if (ec) {
                         lost();
                         return;
                       }
                       if (!deliver()) {
                         lost();
                         return;
                       }
                       if (generation == generation_) readHeader();
                     });
  }

  // Hands a reply frame [id, values...] to its message; false when the frame is unusable.
  bool deliver() {
    auto decoded = MessageCodec::decode(body_);
    const ValueList* reply = decoded ? decoded.value().getIf<ValueList>() : nullptr;
    if (reply == nullptr || reply->empty() ||
        !((*reply)[0].is<std::int32_t>() || (*reply)[0].is<std::int64_t>())) {
      std::fprintf(stderr, "xpc: a reply frame that is not [id, values...]\n");
      return false;
    }
    std::int64_t id = (*reply)[0].is<std::int32_t>() ? *(*reply)[0].getIf<std::int32_t>()
                                                     : *(*reply)[0].getIf<std::int64_t>();
    auto it = awaiting_.find(id);
    if (it == awaiting_.end()) {
      std::fprintf(stderr, "xpc: a reply for no waiting message\n");
      return true;
    }
    XpcReplyHandler handler = std::move(it->second.reply);
    awaiting_.erase(it);
    lostPeer_ = 0;  // a daemon that answers is alive
    handler(MessageCodec::encode(Value(ValueList(reply->begin() + 1, reply->end()))));
    return true;
  }

  // The daemon went away from an established connection: an interruption. One exception: a
  // connection made right after an interruption can reach the daemon that went away while its
  // socket is still being torn down (a killed process closes its descriptors one by one). That
  // daemon can no longer run anything, so its dropping the connection is not a second
  // interruption: the messages waiting for a reply are sent again on the next connection.
  void lost() {
    if (state_ != State::connected) return;
    ++generation_;
    closeSocket();
    auto now = std::chrono::steady_clock::now();
    if (lostPeer_ != 0 && peer_ == lostPeer_ && now < lostDeadline_) {
      for (auto it = awaiting_.rbegin(); it != awaiting_.rend(); ++it) {
        queued_.push_front(
            Message{std::move(it->second.body), std::move(it->second.reply), it->second.error});
      }
      awaiting_.clear();
      writes_.clear();
      state_ = State::connecting;
      retry_.expires_after(kRetryInterval);
      retry_.async_wait([this, generation = generation_](std::error_code waitError) {
        if (waitError || generation != generation_ || state_ != State::connecting) return;
        tryConnect();
      });
      return;
    }
    state_ = State::idle;
    lostPeer_ = peer_;
    lostDeadline_ = now + std::chrono::seconds(2);
    failPending(XpcErrorKind::interrupted);
    if (onInterrupted_) onInterrupted_();
    if (!queued_.empty() && state_ == State::idle) pump();
  }

  void invalidate() {
    if (state_ == State::invalidated) return;
    state_ = State::invalidated;
    ++generation_;
    closeSocket();
    retry_.cancel();
    failPending(XpcErrorKind::invalidated);
    std::deque<Message> queued = std::move(queued_);
    queued_.clear();
    for (Message& m : queued) {
      if (m.error) m.error(error(XpcErrorKind::invalidated));
    }
    if (onInvalidated_) onInvalidated_();
  }

  // Fails every message waiting for its reply and every message without reply not yet written.
  void failPending(XpcErrorKind kind) {
    std::map<std::int64_t, Awaiting> awaiting = std::move(awaiting_);
    awaiting_.clear();
    std::deque<Write> writes = std::move(writes_);
    writes_.clear();
    for (auto& [id, a] : awaiting) {
      if (a.error) a.error(error(kind));
    }
    for (Write& w : writes) {
      if (w.undelivered) w.undelivered(error(kind));
    }
  }

  void closeSocket() {
    std::error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
  }

  const std::optional<Service> service_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::local::stream_protocol::socket socket_;
  asio::steady_timer retry_;

  State state_ = State::idle;
  bool resumed_ = false;
  bool ended_ = false;
  bool launched_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::time_point lastLaunch_{};
  pid_t peer_ = 0;      // the daemon on the other end of the current socket
  pid_t lostPeer_ = 0;  // the daemon whose going away interrupted the connection
  std::chrono::steady_clock::time_point lostDeadline_{};
  std::uint64_t generation_ = 0;  // moves on with every socket, so stale callbacks do nothing
  std::int64_t nextId_ = 1;
  std::deque<Message> queued_;
  std::map<std::int64_t, Awaiting> awaiting_;
  std::deque<Write> writes_;
  std::array<std::uint8_t, 4> header_{};
  std::vector<std::uint8_t> body_;
  std::function<void()> onInvalidated_;
  std::function<void()> onInterrupted_;
};

SimXpcConnection::SimXpcConnection(std::optional<Service> service)
    : queue_(new Queue(std::move(service))) {
  thread_ = std::thread([queue = queue_] {
    queue->run();
    delete queue;
  });
}

SimXpcConnection::~SimXpcConnection() {
  asio::post(queue_->io(), [queue = queue_] { queue->shutdown(); });
  // The last proxy may go away inside a callback on the queue itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SimXpcConnection::setRemoteObjectInterface(std::string protocolName) {
  std::lock_guard lock(mutex_);
  interface_ = std::move(protocolName);
}

std::string SimXpcConnection::remoteInterface() const {
  std::lock_guard lock(mutex_);
  return interface_;
}

void SimXpcConnection::setInvalidationHandler(std::function<void()> handler) {
  asio::post(queue_->io(), [queue = queue_, handler = std::move(handler)]() mutable {
    queue->setInvalidationHandler(std::move(handler));
  });
}

void SimXpcConnection::setInterruptionHandler(std::function<void()> handler) {
  asio::post(queue_->io(), [queue = queue_, handler = std::move(handler)]() mutable {
    queue->setInterruptionHandler(std::move(handler));
  });
}

void SimXpcConnection::resume() {
  asio::post(queue_->io(), [queue = queue_] { queue->resume(); });
}

std::shared_ptr<XpcRemoteObject> SimXpcConnection::remoteObjectProxy(XpcErrorHandler errorHandler) {
  return std::make_shared<RemoteObject>(shared_from_this(), std::move(errorHandler));
}

void SimXpcConnection::send(std::vector<std::uint8_t> body, XpcReplyHandler reply,
                            XpcErrorHandler errorHandler) {
  asio::post(queue_->io(),
             [queue = queue_, message = Queue::Message{std::move(body), std::move(reply),
                                                       std::move(errorHandler)}]() mutable {
               queue->enqueue(std::move(message));
             });
}

}  // namespace tvx::sim
