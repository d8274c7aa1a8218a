/*
 * Carries calls and events between the console and the app over one socket. Callers queue a framed
 * body under mutex_ and write a byte to the wake pipe; the thread in run polls socket and pipe,
 * writes the queue in order and passes received frames to handle. That fills a reply's slot in
 * waiting_, or runs the incoming handler and queues its answer. Waiters sleep on changed_,
 * notified on a reply, a frame written whole, the connection's end or wakeWaiters.
 */
#include "ui_console/app_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "channel/frame.h"
#include "channel/frame_reader.h"
#include "ui_console/unix_socket.h"

namespace tvx::ui {

namespace {

// How long a close waits for the frames handed over before it to be written.
constexpr int kClosingPatienceMs = 1000;

Bytes frameAround(const Bytes& encoded) {
  Bytes frame(Frame::kHeaderSize);
  Frame::putHeader(static_cast<std::uint32_t>(encoded.size()), frame.data());
  frame.insert(frame.end(), encoded.begin(), encoded.end());
  return frame;
}

}  // namespace

Result<std::unique_ptr<AppClient>, std::string> AppClient::connect(
    const std::filesystem::path& socketPath, IncomingCall incoming, Closed closed) {
  std::string why;
  int fd = connectUnixSocket(socketPath, why);
  if (fd < 0) return why;
  return std::unique_ptr<AppClient>(new AppClient(fd, std::move(incoming), std::move(closed)));
}

AppClient::AppClient(int fd, IncomingCall incoming, Closed closed)
    : fd_(fd), incoming_(std::move(incoming)), closed_(std::move(closed)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // The pipe lets other threads end a poll that has no timeout. If it cannot be made, no thread
  // starts and open_ is false from the beginning, so post gives nullopt.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
    open_ = false;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

AppClient::~AppClient() {
  // Joins the thread before the descriptors it polls are closed; otherwise it could use a number
  // the system has since given to something else.
  close();
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void AppClient::close() {
  closing_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
}

void AppClient::wake() {
  if (wake_[1] < 0) return;
  // The result does not matter: when the pipe is full, the bytes already in it wake the poll.
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "w", 1);
}

std::optional<std::uint64_t> AppClient::post(const Value& body) {
  return postEncoded(MessageCodec::encode(body));
}

std::optional<std::uint64_t> AppClient::postEncoded(const Bytes& encoded) {
  Bytes frame = frameAround(encoded);
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return std::nullopt;
    outgoing_.push_back(std::move(frame));
    // Counted under the same lock as the push, so number N is the Nth frame to be written.
    number = ++posted_;
  }
  wake();
  return number;
}

CallResult AppClient::call(const std::string& channel, const Bytes& message,
                           std::chrono::milliseconds patience, const Interrupted& interrupted) {
  std::int64_t id = nextId_++;
  Value body(ValueList{Value("call"), Value::integer(id), Value(channel), Value(message)});
  Bytes encoded = MessageCodec::encode(body);
  if (encoded.size() > Frame::kMaxBodySize) {
    CallResult result = CallResult::of(CallResult::Kind::tooLarge);
    result.frameSize = encoded.size();
    return result;
  }
  {
    std::lock_guard lock(mutex_);
    if (!open_) return CallResult::of(CallResult::Kind::closed);
    // The slot must exist before the frame is queued: handle drops a reply whose id it does not
    // find.
    waiting_[id] = std::nullopt;
  }
  if (!postEncoded(encoded)) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
    return CallResult::of(CallResult::Kind::closed);
  }
  std::unique_lock lock(mutex_);
  bool stopped = false;
  // The interrupted callback runs with mutex_ held, so it must not call methods that lock it, such
  // as wakeWaiters.
  changed_.wait_for(lock, patience, [&] {
    stopped = interrupted && interrupted();
    return waiting_[id].has_value() || !open_ || stopped;
  });
  // The slot goes whatever the outcome, so a later reply is dropped. A reply already there wins
  // over an end or an interruption.
  std::optional<Bytes> reply = std::move(waiting_[id]);
  waiting_.erase(id);
  if (reply) {
    CallResult result = CallResult::of(CallResult::Kind::replied);
    result.reply = std::move(*reply);
    return result;
  }
  if (!open_) return CallResult::of(CallResult::Kind::closed);
  if (stopped) return CallResult::of(CallResult::Kind::interrupted);
  return CallResult::of(CallResult::Kind::noReply);
}

void AppClient::wakeWaiters() {
  // The lock keeps the notification from falling between a waiter's check and its sleep, where it
  // would be lost.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

bool AppClient::sendEvent(const std::string& name, const std::optional<std::string>& url) {
  ValueList body{Value("event"), Value(name)};
  if (name == "open-url") body.push_back(url ? Value(*url) : Value());
  auto number = post(Value(std::move(body)));
  if (!number) return false;
  std::unique_lock lock(mutex_);
  // With three frames handed over before it, the event is number 4, and the wait ends once
  // written_ reaches 4.
  changed_.wait(lock, [&] { return written_ >= *number || !open_; });
  return written_ >= *number;
}

bool AppClient::waitClosed(std::chrono::milliseconds patience, const Interrupted& interrupted) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, patience, [&] { return !open_ || (interrupted && interrupted()); });
  return !open_;
}

void AppClient::end(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    open_ = false;
    outgoing_.clear();
  }
  ::shutdown(fd_, SHUT_RDWR);
  changed_.notify_all();
  if (closed_ && !closing_) closed_(why);
}

bool AppClient::writeSome() {
  for (;;) {
    const Bytes* front;
    {
      std::lock_guard lock(mutex_);
      if (outgoing_.empty()) return true;
      front = &outgoing_.front();  // only this thread pops it
    }
    // Sent without the lock, since push_back on a deque leaves references to its elements valid.
    // If 60 of 100 bytes go out, writtenOfFront_ becomes 60 and the next send starts at the
    // remaining 40.
    ssize_t n = ::send(fd_, front->data() + writtenOfFront_, front->size() - writtenOfFront_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    writtenOfFront_ += static_cast<std::size_t>(n);
    if (writtenOfFront_ < front->size()) continue;
    writtenOfFront_ = 0;
    {
      std::lock_guard lock(mutex_);
      outgoing_.pop_front();
      ++written_;
    }
    changed_.notify_all();
  }
}

void AppClient::run() {
  FrameReader reader;
  std::optional<std::chrono::steady_clock::time_point> giveUp;
  for (;;) {
    bool pending;
    {
      std::lock_guard lock(mutex_);
      pending = !outgoing_.empty();
    }
    int timeout = -1;
    if (closing_) {
      if (!pending) return;
      auto now = std::chrono::steady_clock::now();
      // Set only once, so that traffic from the app cannot push the limit back.
      if (!giveUp) giveUp = now + std::chrono::milliseconds(kClosingPatienceMs);
      if (now >= *giveUp) return;
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*giveUp - now).count());
    }
    // POLLOUT is asked for only with frames pending, or a socket with room would end each poll at
    // once. A frame queued after the check above wakes the poll through the pipe.
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
                     {wake_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return end("the connection to the app failed");
    if (fds[1].revents != 0) {
      char drained[64];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
    }
    if ((fds[0].revents & POLLOUT) != 0 || pending) {
      if (!writeSome()) return end("the app closed the connection");
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    std::span<std::uint8_t> room = reader.room();
    ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return end("the app closed the connection");
    reader.received(static_cast<std::size_t>(n));
    ByteView body;
    // One recv can bring several frames, or only part of one.
    for (;;) {
      FrameReader::Status status = reader.next(body);
      if (status == FrameReader::Status::needMore) break;
      if (status != FrameReader::Status::frame) return end("the app sent a frame over 16 MiB");
      if (!handle(body)) return end("the app sent a frame this console does not understand");
    }
  }
}

bool AppClient::handle(ByteView body) {
  auto decoded = MessageCodec::decode(body);
  const ValueList* list = decoded.ok() ? decoded.value().getIf<ValueList>() : nullptr;
  const std::string* kind =
      list != nullptr && !list->empty() ? (*list)[0].getIf<std::string>() : nullptr;
  if (kind != nullptr && *kind == "reply" && list->size() == 3) {
    auto id = Frame::messageId((*list)[1]);
    const auto* reply = (*list)[2].getIf<std::vector<std::uint8_t>>();
    if (!id || reply == nullptr) return false;
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(*id);
    // An id without a slot, as after a call that stopped waiting, is ignored and the connection
    // goes on.
    if (it != waiting_.end()) it->second = *reply;
    changed_.notify_all();
    return true;
  }
  if (kind != nullptr && *kind == "call" && list->size() == 4) {
    auto id = Frame::messageId((*list)[1]);
    const auto* channel = (*list)[2].getIf<std::string>();
    const auto* message = (*list)[3].getIf<std::vector<std::uint8_t>>();
    if (!id || channel == nullptr || message == nullptr) return false;
    // This thread also reads the replies, so a handler that used call() itself would wait in vain.
    Bytes answer = incoming_ ? incoming_(*channel, *message) : Bytes{};
    post(Value(ValueList{Value("reply"), Value::integer(*id), Value(std::move(answer))}));
    return true;
  }
  return false;
}

}  // namespace tvx::ui
