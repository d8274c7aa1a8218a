#include "xpc/connection_queue.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <deque>
#include <map>

#include "channel/frame.h"
#include "channel/frame_reader.h"
#include "runtime/diagnostic.h"
#include "runtime/trusted_path.h"
#include "xpc/helper_launcher.h"
#include "xpc/process_ending.h"

namespace tvx::sim {

namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(10);
constexpr auto kRelaunchInterval = std::chrono::milliseconds(250);
// How long an ended connection still writes what it had framed (a daemon that reads nothing
// would keep it, and whoever waits for its thread, forever).
constexpr auto kDrainLimit = std::chrono::seconds(1);

using ErrorHandlerRef = std::shared_ptr<const XpcErrorHandler>;

// The request [id, operation, arguments...] for a message body [operation, arguments...]: the id
// goes in front of the body's elements, which are not decoded. None when the body is not a
// non-empty list.
std::optional<Bytes> requestBody(std::int64_t id, ByteView body) {
  Bytes request;
  auto count = MessageCodec::encodeListWithHeadInto(Value::integer(id), body, request);
  if (!count.ok() || count.value() == 0) return std::nullopt;
  return request;
}

}  // namespace

// Everything of the connection that lives on the queue's thread; only that thread touches it.
class ConnectionQueue::Link {
 public:
  Link(asio::io_context& io, std::optional<Service> service)
      : service_(std::move(service)), work_(asio::make_work_guard(io)), socket_(io), retry_(io) {}

  void setInvalidationHandler(OnceCallback<void()> handler) { onInvalidated_ = std::move(handler); }
  void setInterruptionHandler(std::function<void()> handler) {
    onInterrupted_ = std::move(handler);
  }
  void resume() {
    resumed_ = true;
    if (!queued_.empty()) pump();
  }
  void enqueue(Message message) {
    if (ended_ || state_ == State::invalidated) {
      fail(message.error, error(XpcErrorKind::invalidated));
      return;
    }
    queued_.push_back(std::move(message));
    if (resumed_) pump();
  }
  // The connection's handlers do not run any more. What was framed for the socket already (a
  // message sent just before the last proxy went, such as the helper's "exit", behind one still
  // being written) goes out first, for at most kDrainLimit; every other message still pending
  // goes to its error handler as invalidated, and the loop ends once the I/O under way has.
  void shutdown() {
    ended_ = true;
    retry_.cancel();
    onInvalidated_ = nullptr;
    onInterrupted_ = nullptr;
    std::deque<Message> queued = std::move(queued_);
    queued_.clear();
    for (Message& m : queued) fail(m.error, error(XpcErrorKind::invalidated));
    if (state_ == State::connected && writing_) {
      std::map<std::int64_t, Awaiting> awaiting = std::move(awaiting_);
      awaiting_.clear();
      for (auto& [id, a] : awaiting) fail(a.error, error(XpcErrorKind::invalidated));
      draining_ = true;
      retry_.expires_after(kDrainLimit);
      retry_.async_wait([this](std::error_code waitError) {
        if (!waitError) finishShutdown();
      });
      return;
    }
    finishShutdown();
  }

 private:
  enum class State { idle, connecting, connected, invalidated };
  struct Awaiting {
    XpcReplyHandler reply;
    ErrorHandlerRef error;
  };
  struct Write {
    Bytes body;                   // the request, without its frame's header
    ErrorHandlerRef undelivered;  // for a message without reply: its error handler
  };
  // The write of writes_.front() under way, which owns the frame's bytes until the write's
  // completion. That completion can be queued behind whatever ends the socket (the socket may
  // have taken the frame whole already); then the completion, not the end, settles a message
  // without reply: failPending() hands it over here.
  struct InFlight {
    std::array<std::uint8_t, Frame::kHeaderSize> header{};
    Bytes body;
    ErrorHandlerRef undelivered;
    XpcErrorKind endedAs = XpcErrorKind::interrupted;

    std::size_t size() const { return header.size() + body.size(); }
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
      refusalReported_ = false;
      endingUntil_.reset();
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
    // A socket that is not the service's own counts as no socket at all: nothing is written to
    // it, and the service is launched as when nobody listens (its daemon replaces the socket
    // file).
    std::string refusal = socketFileRefusal();
    if (refusal.empty()) {
      socket_.connect(asio::local::stream_protocol::endpoint(service_->socket.string()), ec);
      if (!ec) {
        struct ucred peer {};
        refusal = peerRefusal(peer);
        if (refusal.empty()) {
          if (!waitForEnding(peer.pid)) connected();
          return;
        }
        closeSocket();
      }
    }
    if (!refusal.empty() && !refusalReported_) {
      refusalReported_ = true;
      diagnostic("xpc: not connecting to " + service_->name + ": " + refusal);
    }
    bool unreachable = !refusal.empty() || (ec.category() == asio::system_category() &&
                                            (ec.value() == ENOENT || ec.value() == ECONNREFUSED));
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
      if (std::string untrusted = launchRefusal(); !untrusted.empty()) {
        diagnostic("xpc: not launching " + service_->name + ": " + untrusted);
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
    retryLater();
  }

  void retryLater() {
    retry_.expires_after(kRetryInterval);
    retry_.async_wait([this, generation = generation_](std::error_code waitError) {
      if (waitError || generation != generation_ || state_ != State::connecting) return;
      tryConnect();
    });
  }

  // Why the socket file must not be connected to: it belongs to a user other than root and
  // this process's own. Empty when it may be, or when there is no such file.
  std::string socketFileRefusal() const {
    struct stat st {};
    if (::lstat(service_->socket.c_str(), &st) != 0 || TrustedPath::trustedOwner(st.st_uid)) {
      return {};
    }
    return service_->socket.string() + " is owned by another user";
  }

  // Why the listener just reached must get nothing: it runs as another user than root and this
  // process's own (the socket file may have been swapped since it was checked). Empty when it
  // may be used; `peer` then holds its credentials.
  std::string peerRefusal(struct ucred& peer) {
    socklen_t length = sizeof peer;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      return "the listener on " + service_->socket.string() + " cannot be identified";
    }
    if (!TrustedPath::trustedOwner(peer.uid)) {
      return "the listener on " + service_->socket.string() + " runs as another user";
    }
    return {};
  }

  // A listener whose process has begun to exit (a killed daemon closes its descriptors one by
  // one, and its listening socket may still be open after the connection it dropped) would take
  // the messages with it: the socket just connected is closed before anything is written to it,
  // and the connection tries again until that listener is gone (then it launches the daemon as
  // usual). True while it waits. A listener still there after the launch wait is used after all,
  // with a diagnostic line.
  bool waitForEnding(pid_t peer) {
    if (!processEnding(peer)) return false;
    auto now = std::chrono::steady_clock::now();
    if (!endingUntil_) endingUntil_ = now + service_->launchWait;
    if (now >= *endingUntil_) {
      diagnostic("xpc: the listener on " + service_->socket.string() +
                 " belongs to a process that is ending, and has not gone; using it");
      return false;
    }
    closeSocket();
    retryLater();
    return true;
  }

  // Why the program must not be launched (see Service); empty when it may be.
  std::string launchRefusal() const {
    for (const auto& file : {service_->jobDescription, service_->program}) {
      std::string untrusted =
          TrustedPath::check(service_->systemRoot, file, TrustedPath::Kind::file);
      if (!untrusted.empty()) return untrusted;
    }
    return {};
  }

  // The end of shutdown(): the socket closes and whatever is pending fails.
  void finishShutdown() {
    draining_ = false;
    ++generation_;
    closeSocket();
    retry_.cancel();
    failPending(XpcErrorKind::invalidated);
    work_.reset();
  }

  void connected() {
    state_ = State::connected;
    ++generation_;
    reader_.reset();
    readSome();
    flush();
  }

  void flush() {
    while (!queued_.empty()) {
      Message message = std::move(queued_.front());
      queued_.pop_front();
      std::int64_t id = message.reply ? nextId_++ : 0;
      std::optional<Bytes> request = requestBody(id, message.body);
      if (!request) {
        fail(message.error, error(XpcErrorKind::invalidated));
        continue;
      }
      if (message.reply) {
        awaiting_.emplace(id, Awaiting{std::move(message.reply), std::move(message.error)});
      }
      writes_.push_back(
          Write{std::move(*request), id == 0 ? std::move(message.error) : ErrorHandlerRef()});
      if (writes_.size() == 1) writeNext();
    }
  }

  void writeNext() {
    auto flight = std::make_shared<InFlight>();
    flight->body = std::move(writes_.front().body);
    Frame::putHeader(static_cast<std::uint32_t>(flight->body.size()), flight->header.data());
    writing_ = flight;
    std::array<asio::const_buffer, 2> frame{asio::buffer(flight->header),
                                            asio::buffer(flight->body)};
    asio::async_write(
        socket_, frame,
        [this, generation = generation_, flight](std::error_code ec, std::size_t written) {
          if (generation != generation_) {
            // The socket went away first. Only a message without reply left to this write by
            // failPending() is still to be settled: delivered if the socket took it whole.
            if (ec || written < flight->size()) fail(flight->undelivered, error(flight->endedAs));
            return;
          }
          writing_.reset();
          if (ec) {
            if (draining_) {
              finishShutdown();
            } else {
              lost();
            }
            return;
          }
          writes_.pop_front();
          if (!writes_.empty()) {
            writeNext();
          } else if (draining_) {
            finishShutdown();
          }
        });
  }

  // Reads what has arrived and hands over every whole reply frame in it.
  void readSome() {
    std::span<std::uint8_t> room = reader_.room();
    socket_.async_read_some(asio::buffer(room.data(), room.size()),
                            [this, generation = generation_](std::error_code ec, std::size_t n) {
                              if (generation != generation_ || draining_) return;
                              if (ec) {
                                lost();
                                return;
                              }
                              reader_.received(n);
                              ByteView body;
                              for (;;) {
                                FrameReader::Status status = reader_.next(body);
                                if (status == FrameReader::Status::needMore) break;
                                if (status != FrameReader::Status::frame) {
                                  diagnostic("xpc: a reply frame over 16 MiB");
                                  lost();
                                  return;
                                }
                                bool usable = deliver(body);
                                if (generation != generation_) return;
                                if (!usable) {
                                  lost();
                                  return;
                                }
                              }
                              readSome();
                            });
  }

  // Hands a reply frame [id, values...] to its message, as the encoded list of its values (the
  // values are not decoded here); false when the frame is unusable.
  bool deliver(ByteView body) {
    Bytes values;
    auto head = MessageCodec::takeListHead(body, values);
    std::optional<std::int64_t> id = head.ok() ? Frame::messageId(head.value()) : std::nullopt;
    if (!id) {
      diagnostic("xpc: a reply frame that is not [id, values...]");
      return false;
    }
    auto it = awaiting_.find(*id);
    if (it == awaiting_.end()) {
      diagnostic("xpc: a reply for no waiting message");
      return true;
    }
    XpcReplyHandler handler = std::move(it->second.reply);
    awaiting_.erase(it);
    std::move(handler).run(std::move(values));
    return true;
  }

  // The daemon went away from an established connection: an interruption.
  void lost() {
    if (state_ != State::connected) return;
    ++generation_;
    closeSocket();
    state_ = State::idle;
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
    for (Message& m : queued) fail(m.error, error(XpcErrorKind::invalidated));
    if (onInvalidated_) std::move(onInvalidated_).run();
  }

  // Fails every message waiting for its reply and every message without reply not yet written
  // whole.
  void failPending(XpcErrorKind kind) {
    std::map<std::int64_t, Awaiting> awaiting = std::move(awaiting_);
    awaiting_.clear();
    std::deque<Write> writes;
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
    for (auto& [id, a] : awaiting) fail(a.error, error(kind));
    for (Write& w : writes) fail(w.undelivered, error(kind));
  }

  void closeSocket() {
    std::error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
  }

  const std::optional<Service> service_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::local::stream_protocol::socket socket_;
  asio::steady_timer retry_;

  State state_ = State::idle;
  bool resumed_ = false;
  bool draining_ = false;  // shutdown() waits for the writes framed before it
  bool ended_ = false;
  bool launched_ = false;
  bool refusalReported_ = false;  // a socket that is not the service's, since pump()
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::time_point lastLaunch_{};
  // Since pump(): until when a listener whose process is ending is waited for (waitForEnding).
  std::optional<std::chrono::steady_clock::time_point> endingUntil_;
  std::uint64_t generation_ = 0;  // moves on with every socket, so stale callbacks do nothing
  std::int64_t nextId_ = 1;
  std::deque<Message> queued_;                 // sent, not yet framed
  std::deque<Write> writes_;                   // framed, front one being written
  std::shared_ptr<InFlight> writing_;          // while writes_.front() is being written
  std::map<std::int64_t, Awaiting> awaiting_;  // by id: messages written, waiting for a reply
  FrameReader reader_;                         // the replies of the current socket
  OnceCallback<void()> onInvalidated_;         // runs once: the connection is invalidated once
  std::function<void()> onInterrupted_;
};

ConnectionQueue::ConnectionQueue(std::optional<Service> service)
    : link_(std::make_unique<Link>(io_, std::move(service))), thread_([this] {
        io_.run();
        finished_.store(true);
      }) {}

ConnectionQueue::~ConnectionQueue() {
  thread_.join();
}

void ConnectionQueue::setInvalidationHandler(OnceCallback<void()> handler) {
  asio::post(io_, [link = link_.get(), handler = std::move(handler)]() mutable {
    link->setInvalidationHandler(std::move(handler));
  });
}

void ConnectionQueue::setInterruptionHandler(std::function<void()> handler) {
  asio::post(io_, [link = link_.get(), handler = std::move(handler)]() mutable {
    link->setInterruptionHandler(std::move(handler));
  });
}

void ConnectionQueue::resume() {
  asio::post(io_, [link = link_.get()] { link->resume(); });
}

void ConnectionQueue::send(Message message) {
  asio::post(io_, [link = link_.get(), message = std::move(message)]() mutable {
    link->enqueue(std::move(message));
  });
}

void ConnectionQueue::end() {
  if (ended_.exchange(true)) return;
  asio::post(io_, [link = link_.get()] { link->shutdown(); });
}

}  // namespace tvx::sim
