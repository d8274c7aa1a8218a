#include "ui_console/app_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "channel/frame.h"
#include "channel/frame_reader.h"
#include "ui_console/unix_socket.h"

namespace tvx::ui {

Result<std::unique_ptr<AppClient>, std::string> AppClient::connect(
    const std::filesystem::path& socketPath, IncomingCall incoming, Closed closed) {
  std::string why;
  int fd = connectUnixSocket(socketPath, why);
  if (fd < 0) return why;
  return std::unique_ptr<AppClient>(new AppClient(fd, std::move(incoming), std::move(closed)));
}

AppClient::AppClient(int fd, IncomingCall incoming, Closed closed)
    : socket_(io_, asio::local::stream_protocol(), fd),
      incoming_(std::move(incoming)),
      closed_(std::move(closed)) {
  reader_ = std::thread([this] { readLoop(); });
}

AppClient::~AppClient() {
  close();
}

void AppClient::close() {
  closing_ = true;
  // The reading thread may be inside a read: the raw call, not the socket object's.
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

bool AppClient::writeFrame(const Value& body) {
  return writeEncoded(MessageCodec::encode(body));
}

bool AppClient::writeEncoded(const Bytes& encoded) {
  std::uint8_t header[Frame::kHeaderSize];
  Frame::putHeader(static_cast<std::uint32_t>(encoded.size()), header);
  std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(encoded)};
  std::lock_guard lock(writeMutex_);
  asio::error_code error;
  asio::write(socket_, frame, error);
  return !error;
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
    waiting_[id] = std::nullopt;
  }
  if (!writeEncoded(encoded)) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
    return CallResult::of(CallResult::Kind::closed);
  }
  std::unique_lock lock(mutex_);
  bool stopped = false;
  changed_.wait_for(lock, patience, [&] {
    stopped = interrupted && interrupted();
    return waiting_[id].has_value() || !open_ || stopped;
  });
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
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

bool AppClient::sendEvent(const std::string& name, const std::optional<std::string>& url) {
  ValueList body{Value("event"), Value(name)};
  if (name == "open-url") body.push_back(url ? Value(*url) : Value());
  return open_ && writeFrame(Value(std::move(body)));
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
  }
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  changed_.notify_all();
  if (closed_ && !closing_) closed_(why);
}

void AppClient::readLoop() {
  FrameReader reader;
  for (;;) {
    std::span<std::uint8_t> room = reader.room();
    asio::error_code error;
    std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), error);
    if (error == asio::error::interrupted) continue;
    if (error) return end("the app closed the connection");
    reader.received(n);
    ByteView body;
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
    if (it != waiting_.end()) it->second = *reply;
    changed_.notify_all();
    return true;
  }
  if (kind != nullptr && *kind == "call" && list->size() == 4) {
    auto id = Frame::messageId((*list)[1]);
    const auto* channel = (*list)[2].getIf<std::string>();
    const auto* message = (*list)[3].getIf<std::vector<std::uint8_t>>();
    if (!id || channel == nullptr || message == nullptr) return false;
    Bytes answer = incoming_ ? incoming_(*channel, *message) : Bytes{};
    writeFrame(Value(ValueList{Value("reply"), Value::integer(*id), Value(std::move(answer))}));
    return true;
  }
  return false;
}

}  // namespace tvx::ui
