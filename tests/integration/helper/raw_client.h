#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "channel/frame.h"
#include "channel/message_codec.h"

namespace tvx::testing {

// A plain client of the helper daemon's socket, for frames the helper client would never send.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Takes over `connected`, a socket already connected to the daemon.
  explicit RawClient(int connected) : fd_(connected), connected_(connected >= 0) {}
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool sendRaw(const std::vector<std::uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Sends `bytes` whole within `limit`, however slowly the peer reads; false when the peer
  // closes the connection (lastSendError() then says how) or the time passes (it is then 0).
  bool sendWithin(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t sent = 0;
    lastSendError_ = 0;
    while (sent < bytes.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        lastSendError_ = n < 0 ? errno : EPIPE;
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  int lastSendError() const { return lastSendError_; }
  bool sendBody(const std::vector<std::uint8_t>& body) { return sendRaw(Frame::around(body)); }
  bool send(const ValueList& request) { return sendBody(MessageCodec::encode(Value(request))); }

  // The next reply frame's values, or none when the connection closes or `limit` passes.
  std::optional<ValueList> read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::uint8_t header[Frame::kHeaderSize];
    if (!readExactly(header, sizeof header, limit)) return std::nullopt;
    std::uint32_t length = Frame::bodySize(header);
    std::vector<std::uint8_t> body(length);
    if (!readExactly(body.data(), length, limit)) return std::nullopt;
    auto decoded = MessageCodec::decode(body);
    if (!decoded || !decoded.value().is<ValueList>()) return std::nullopt;
    return *decoded.value().getIf<ValueList>();
  }

  // Whether the peer closes the connection within `limit` without sending anything.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    std::uint8_t byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool readExactly(std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (size > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int lastSendError_ = 0;
};

}  // namespace tvx::testing
