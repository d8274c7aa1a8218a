#include "xpc/sim_xpc_connection.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "channel/message_codec.h"
#include "runtime/diagnostic.h"
#include "xpc/helper_launcher.h"

namespace tvx::sim {

namespace {

constexpr std::uint32_t kMaxFrame = 16u * 1024 * 1024;
constexpr auto kRetryInterval = std::chrono::milliseconds(10);
constexpr auto kRelaunchInterval = std::chrono::milliseconds(250);

class RemoteObject : public XpcRemoteObject {
 public:
  RemoteObject(std::shared_ptr<SimXpcConnection> connection, XpcErrorHandler errorHandler)
      : connection_(std::move(connection)),
        errorHandler_(std::make_shared<const XpcErrorHandler>(std::move(errorHandler))) {}

  bool conformsTo(std::string_view protocolName) const override {
    return !protocolName.empty() && connection_->remoteInterface() == protocolName;
  }
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply) override {
    connection_->send(std::move(body), std::move(reply), errorHandler_);
  }

 private:
  std::shared_ptr<SimXpcConnection> connection_;
  std::shared_ptr<const XpcErrorHandler> errorHandler_;
};

std::vector<std::uint8_t> frame(const Value& value) {
  // Encoded on its own: the codec aligns some values from the start of the body.
  std::vector<std::uint8_t> body = MessageCodec::encode(value);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 4);
  auto length = static_cast<std::uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A frame shared by the write that sends it and the message that waits for its reply: one
// allocation for the count and the bytes.
struct Frame {
  static Frame of(const std::vector<std::uint8_t>& bytes) {
    Frame f{std::make_shared<std::uint8_t[]>(bytes.size()), bytes.size()};
    std::copy(bytes.begin(), bytes.end(), f.bytes.get());
    return f;
  }
  std::shared_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

// A proxy's error handler, shared by its messages rather than copied into each.
using ErrorHandlerRef = std::shared_ptr<const XpcErrorHandler>;

// The request frame [id, operation, arguments...] for a message body [operation, arguments...];
// none when the body is not a non-empty list.
std::optional<std::vector<std::uint8_t>> requestFrame(std::int64_t id,
                                                      const std::vector<std::uint8_t>& body) {
  auto decoded = MessageCodec::decode(body);
  ValueList* values = decoded ? decoded.value().getIf<ValueList>() : nullptr;
  if (values == nullptr || values->empty()) return std::nullopt;
  ValueList request;
  request.reserve(values->size() + 1);
  request.push_back(Value::integer(id));
  for (Value& v : *values) request.push_back(std::move(v));
  return frame(Value(std::move(request)));
}

}  // namespace

// The connection's serial queue and everything that lives on it. Members are touched only on the
// queue's thread, except the id counter and those under `laneMutex_` and `awaitingMutex_`, which
// the sending threads share.
//
// The lane: while the connection is established and nothing is waiting to be written by the
// queue, a sending thread writes its request frame to the socket itself instead of waiting for
// the queue's thread to wake up and do it. The queue opens the lane only when every message
// sent before has been written whole, and closes it before it writes anything itself or closes
// the socket, so frames never interleave and messages keep their order. Replies, error handlers
// and the connection's handlers still run only on the queue.
class SimXpcConnection::Queue {
 public:
  struct Message {
    std::vector<std::uint8_t> body;
    XpcReplyHandler reply;
    ErrorHandlerRef error;
  };

  explicit Queue(std::optional<Service> service)
      : service_(std::move(service)),
        work_(asio::make_work_guard(io_)),
        socket_(io_),
        retry_(io_) {}

  asio::io_context& io() { return io_; }
  void run() { io_.run(); }

  // Writes `message` to the socket from the calling thread when the lane is open; otherwise
  // (false) the caller must post it to enqueue(), which it is then counted for. Any thread.
  bool sendDirect(Message& message) {
    std::lock_guard lock(laneMutex_);
    if (laneFd_ < 0) {
      ++inFlight_;
      return false;
    }
    std::int64_t id = message.reply ? nextId_++ : 0;
    auto framed = requestFrame(id, message.body);
    if (!framed) {  // the queue reports it, after what was sent before it
      laneFd_ = -1;
      ++inFlight_;
      return false;
    }
    Frame shared = Frame::of(*framed);
    // Registered before the write, so that the queue's thread, woken by the reply, does not
    // wait for this thread to leave the write.
    if (message.reply) {
      std::lock_guard awaitingLock(awaitingMutex_);
      awaiting_.emplace(id, Awaiting{shared, std::move(message.reply), message.error});
    }
    std::size_t written = 0;
    while (written < shared.size) {
      ssize_t n = ::send(laneFd_, shared.bytes.get() + written, shared.size - written,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    if (written == 0) {
      // A full socket buffer or a socket going away: the queue takes it from here. Nothing was
      // written, so no reply can have taken the entry, and the queue's thread, which would have
      // to close the lane first, has not touched it either.
      if (id != 0) {
        std::lock_guard awaitingLock(awaitingMutex_);
        auto it = awaiting_.find(id);
        message.reply = std::move(it->second.reply);
        awaiting_.erase(it);
      }
      laneFd_ = -1;
      ++inFlight_;
      return false;
    }
    if (written < shared.size) {
      laneFd_ = -1;
      ++inFlight_;
      Write rest{shared, written, id == 0 ? std::move(message.error) : ErrorHandlerRef(), id};
      asio::post(io_, [this, generation = laneGeneration_, rest = std::move(rest)]() mutable {
        takeRest(generation, std::move(rest));
      });
    }
    return true;
  }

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
  // A message that sendDirect() did not write.
  void enqueue(Message message) {
    {
      std::lock_guard lock(laneMutex_);
      --inFlight_;
    }
    if (ended_) {
      fail(message.error, error(XpcErrorKind::invalidated));
      return;
    }
    if (state_ == State::invalidated) {
      fail(message.error, error(XpcErrorKind::invalidated));
      return;
    }
    queued_.push_back(std::move(message));
    if (resumed_) pump();
  }
  // Ends the queue: every message still pending goes to its error handler as invalidated, the
  // connection's handlers do not run any more, and run() returns.
  void shutdown() {
    ended_ = true;
    ++generation_;
    closeSocket();
    retry_.cancel();
    std::deque<Message> queued = std::move(queued_);
    queued_.clear();
    failPending(XpcErrorKind::invalidated);
    for (Message& m : queued) fail(m.error, error(XpcErrorKind::invalidated));
    onInvalidated_ = nullptr;
    onInterrupted_ = nullptr;
    work_.reset();
  }

 private:
  enum class State { idle, connecting, connected, invalidated };
  struct Awaiting {
    Frame frame;  // to send it again, see lost()
    XpcReplyHandler reply;
    ErrorHandlerRef error;
  };
  struct Write {
    Frame frame;
    std::size_t offset = 0;       // bytes of it already written
    ErrorHandlerRef undelivered;  // for a message without reply: its error handler
    std::int64_t id = 0;          // 0: a message without reply
  };
  // The write of writes_.front() under way. Its completion can be queued behind whatever ends
  // the socket (the socket may have taken the frame whole already); then the completion, not
  // the end, settles a message without reply: failPending() hands it over here.
  struct InFlight {
    Frame frame;  // kept alive for the write
    std::size_t size = 0;
    ErrorHandlerRef undelivered;
    XpcErrorKind endedAs = XpcErrorKind::interrupted;
  };

  static void fail(const ErrorHandlerRef& handler, const XpcError& e) {
    if (handler && *handler) (*handler)(e);
  }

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
        diagnostic("xpc: cannot launch " + service_->name + ": " + failure);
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

  // `writes_` may already hold what lost() keeps for sending again; it goes out first.
  void connected() {
    state_ = State::connected;
    peer_ = peerPid();
    ++generation_;
    received_.clear();
    suspect_ =
        lostPeer_ != 0 && peer_ == lostPeer_ && std::chrono::steady_clock::now() < lostDeadline_;
    readSome();
    if (!writes_.empty()) writeNext();
    flush();
  }

  void flush() {
    if (!queued_.empty()) closeLane();
    while (!queued_.empty()) {
      Message message = std::move(queued_.front());
      queued_.pop_front();
      std::int64_t id = message.reply ? nextId_++ : 0;
      auto framed = requestFrame(id, message.body);
      if (!framed) {
        fail(message.error, error(XpcErrorKind::invalidated));
        continue;
      }
      Frame shared = Frame::of(*framed);
      if (message.reply) {
        std::lock_guard lock(awaitingMutex_);
        awaiting_.emplace(id, Awaiting{shared, std::move(message.reply), std::move(message.error)});
      }
      writes_.push_back(
          Write{shared, 0, id == 0 ? std::move(message.error) : ErrorHandlerRef(), id});
      if (writes_.size() == 1) writeNext();
    }
    openLane();
  }

  // The rest of a frame that a sending thread could not write whole.
  void takeRest(std::uint64_t generation, Write rest) {
    {
      std::lock_guard lock(laneMutex_);
      --inFlight_;
    }
    if (ended_) {
      fail(rest.undelivered, error(XpcErrorKind::invalidated));
      return;
    }
    if (generation != generation_) {
      // Its socket is gone; a message with a reply was failed or kept for sending again with
      // the others that waited on that socket.
      fail(rest.undelivered, error(XpcErrorKind::interrupted));
      openLane();
      return;
    }
    writes_.push_back(std::move(rest));
    if (writes_.size() == 1) writeNext();
  }

  // Lets sending threads write to the socket when nothing sent before is still to be written.
  // Never on a suspect connection: what is written there must stay known to the queue.
  void openLane() {
    if (state_ != State::connected || !resumed_ || ended_ || suspect_ || !queued_.empty() ||
        !writes_.empty()) {
      return;
    }
    std::lock_guard lock(laneMutex_);
    if (inFlight_ != 0) return;
    laneFd_ = socket_.native_handle();
    laneGeneration_ = generation_;
  }

  void closeLane() {
    std::lock_guard lock(laneMutex_);
    laneFd_ = -1;
  }

  void writeNext() {
    const Write& next = writes_.front();
    auto flight = std::make_shared<InFlight>();
    flight->frame = next.frame;
    flight->size = next.frame.size - next.offset;
    writing_ = flight;
    asio::async_write(
        socket_, asio::buffer(next.frame.bytes.get() + next.offset, flight->size),
        [this, generation = generation_, flight](std::error_code ec, std::size_t written) {
          if (generation != generation_) {
            // The socket went away first. Only a message without reply left to this write by
            // failPending() is still to be settled: delivered if the socket took it whole.
            if (ec || written < flight->size) fail(flight->undelivered, error(flight->endedAs));
            return;
          }
          writing_.reset();
          if (ec) {
            lost();
            return;
          }
          if (suspect_) unconfirmed_.push_back(std::move(writes_.front()));
          writes_.pop_front();
          if (!writes_.empty()) {
            writeNext();
          } else {
            openLane();
          }
        });
  }

  // Reads what has arrived and hands over every whole reply frame in it.
  void readSome() {
    socket_.async_read_some(
        asio::buffer(buffer_), [this, generation = generation_](std::error_code ec, std::size_t n) {
          if (generation != generation_) return;
          if (ec) {
            lost();
            return;
          }
          received_.insert(received_.end(), buffer_.begin(), buffer_.begin() + n);
          std::size_t used = 0;
          while (received_.size() - used >= 4) {
            std::uint32_t length = 0;
            for (int i = 3; i >= 0; --i) length = (length << 8) | received_[used + i];
            if (length > kMaxFrame) {
              diagnostic("xpc: a reply frame over 16 MiB");
              lost();
              return;
            }
            if (received_.size() - used - 4 < length) break;
            bool usable = deliver(ByteView(received_.data() + used + 4, length));
            if (generation != generation_) return;
            if (!usable) {
              lost();
              return;
            }
            used += 4 + length;
          }
          received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(used));
          readSome();
        });
  }

  // Hands a reply frame [id, values...] to its message; false when the frame is unusable.
  bool deliver(ByteView body) {
    auto decoded = MessageCodec::decode(body);
    const ValueList* reply = decoded ? decoded.value().getIf<ValueList>() : nullptr;
    if (reply == nullptr || reply->empty() ||
        !((*reply)[0].is<std::int32_t>() || (*reply)[0].is<std::int64_t>())) {
      diagnostic("xpc: a reply frame that is not [id, values...]");
      return false;
    }
    std::int64_t id = (*reply)[0].is<std::int32_t>() ? *(*reply)[0].getIf<std::int32_t>()
                                                     : *(*reply)[0].getIf<std::int64_t>();
    XpcReplyHandler handler;
    {
      std::lock_guard lock(awaitingMutex_);
      auto it = awaiting_.find(id);
      if (it != awaiting_.end()) {
        handler = std::move(it->second.reply);
        awaiting_.erase(it);
      }
    }
    if (!handler) {
      diagnostic("xpc: a reply for no waiting message");
      return true;
    }
    lostPeer_ = 0;  // a daemon that answers is alive, and has what was written before
    suspect_ = false;
    unconfirmed_.clear();
    std::move(handler).run(
        MessageCodec::encode(Value(ValueList(reply->begin() + 1, reply->end()))));
    return true;
  }

  // The daemon went away from an established connection: an interruption. One exception: a
  // connection made right after an interruption can reach the daemon that went away while its
  // socket is still being torn down (a killed process closes its descriptors one by one). That
  // daemon can no longer run anything, so its dropping the connection is not a second
  // interruption: every message sent on that connection, with or without reply, that has not
  // been answered is sent again on the next connection, in its order.
  void lost() {
    if (state_ != State::connected) return;
    ++generation_;
    closeSocket();
    auto now = std::chrono::steady_clock::now();
    if (suspect_ && now < lostDeadline_) {
      writes_ = sendAgain();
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
      fail(m.error, error(XpcErrorKind::invalidated));
    }
    if (onInvalidated_) onInvalidated_();
  }

  // What a suspect connection that dropped leaves to send again, in the order it was sent:
  // what it wrote and what it had yet to write, each message without reply and each message
  // still waiting for its reply, whole from the start.
  std::deque<Write> sendAgain() {
    std::deque<Write> again;
    std::set<std::int64_t> kept;
    std::lock_guard lock(awaitingMutex_);
    auto keep = [&](Write& w) {
      if (w.id != 0 && (awaiting_.count(w.id) == 0 || !kept.insert(w.id).second)) return;
      w.offset = 0;
      again.push_back(std::move(w));
    };
    for (Write& w : unconfirmed_) keep(w);
    for (Write& w : writes_) keep(w);
    writing_.reset();  // its message goes out again: its write has nothing left to settle
    for (const auto& [id, a] : awaiting_) {
      if (kept.count(id) == 0) again.push_back(Write{a.frame, 0, nullptr, id});
    }
    unconfirmed_.clear();
    writes_.clear();
    return again;
  }

  // Fails every message waiting for its reply and every message without reply not known to be
  // delivered: not yet written whole, or written to a suspect connection.
  void failPending(XpcErrorKind kind) {
    std::map<std::int64_t, Awaiting> awaiting;
    {
      std::lock_guard lock(awaitingMutex_);
      awaiting = std::move(awaiting_);
      awaiting_.clear();
    }
    std::deque<Write> writes = std::move(unconfirmed_);
    unconfirmed_.clear();
    for (Write& w : writes_) {
      if (writing_) {
        writing_->undelivered = std::move(w.undelivered);
        writing_->endedAs = kind;
        writing_.reset();
        continue;
      }
      writes.push_back(std::move(w));
    }
    writes_.clear();
    writing_.reset();
    suspect_ = false;
    for (auto& [id, a] : awaiting) {
      fail(a.error, error(kind));
    }
    for (Write& w : writes) {
      fail(w.undelivered, error(kind));
    }
  }

  void closeSocket() {
    closeLane();  // no sending thread is writing to it once this returns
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
  // Connected to the daemon that went away (the same process, soon after): until it answers,
  // what is written to it is kept in `unconfirmed_`, see lost().
  bool suspect_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::time_point lastLaunch_{};
  pid_t peer_ = 0;      // the daemon on the other end of the current socket
  pid_t lostPeer_ = 0;  // the daemon whose going away interrupted the connection
  std::chrono::steady_clock::time_point lostDeadline_{};
  std::uint64_t generation_ = 0;  // moves on with every socket, so stale callbacks do nothing
  std::deque<Message> queued_;
  std::deque<Write> writes_;
  std::deque<Write> unconfirmed_;      // written whole to a suspect connection
  std::shared_ptr<InFlight> writing_;  // while writes_.front() is being written
  std::array<std::uint8_t, 16 * 1024> buffer_{};
  std::vector<std::uint8_t> received_;
  std::function<void()> onInvalidated_;
  std::function<void()> onInterrupted_;

  // Taken before awaitingMutex_ when both are needed.
  std::mutex laneMutex_;
  int laneFd_ = -1;                   // the socket while the lane is open, otherwise -1
  std::uint64_t laneGeneration_ = 0;  // the generation of that socket
  std::size_t inFlight_ = 0;          // posted to the queue by sendDirect's callers, not yet taken

  std::atomic<std::int64_t> nextId_{1};
  std::mutex awaitingMutex_;
  std::map<std::int64_t, Awaiting> awaiting_;  // by id: messages written, waiting for a reply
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
  send(std::move(body), std::move(reply),
       std::make_shared<const XpcErrorHandler>(std::move(errorHandler)));
}

void SimXpcConnection::send(std::vector<std::uint8_t> body, XpcReplyHandler reply,
                            std::shared_ptr<const XpcErrorHandler> errorHandler) {
  Queue::Message message{std::move(body), std::move(reply), std::move(errorHandler)};
  if (queue_->sendDirect(message)) return;
  asio::post(queue_->io(), [queue = queue_, message = std::move(message)]() mutable {
    queue->enqueue(std::move(message));
  });
}

}  // namespace tvx::sim
