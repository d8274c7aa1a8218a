/*
 * Runs a small poll loop on one background thread that accepts socket connections, reads framed
 * requests, records them and sends back what the responder returns. Test threads steer it through
 * atomics and a wake pipe, which breaks the otherwise endless poll; the mutex guards the client
 * list and the recorded requests. The constructor returns with the socket already listening, so a
 * client can connect at once, and the destructor stops and joins the loop before closing
 * descriptors.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "channel/frame.h"
#include "channel/message_codec.h"
#include "support/unix_socket.h"

namespace tvx::testing {

// A stand-in for the helper daemon on a Unix socket, on a thread of its own. Each request
// frame [id, operation, arguments...] is kept; `respond` decides the reply's values (none: no
// reply). Thread-safe.
class TestService {
 public:
  using Responder = std::function<std::optional<ValueList>(const ValueList& request)>;

  TestService(const std::filesystem::path& socketPath, Responder respond)
      : respond_(std::move(respond)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unixAddress(socketPath);
    ::unlink(socketPath.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("test service cannot listen");
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because the loop uses the listener and the pipe as soon as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~TestService() {
    // The flag must be set before the byte is written, so the woken loop sees it and ends; without
    // the byte, poll could wait forever and join would hang.
    stopping_ = true;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::size_t accepted() const { return accepted_.load(); }
  // The next `n` connections are closed as soon as they are accepted, as a dying daemon's
  // socket does.
  void dropNextConnections(int n) { dropNext_ = n; }
  std::vector<ValueList> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Closes every client connection at the next turn of the service's loop.
  void closeClients() {
    closeRequested_ = true;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  }
  // Sends raw bytes to every client.
  void sendRaw(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    for (int fd : clients_) {
      [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
  // Sends the frame [values...] to every client.
  void sendFrame(const ValueList& values) { sendRaw(Frame::of(Value(values))); }

 private:
  // A stream socket may deliver a frame in pieces, so this loops until `size` bytes have arrived.
  // End of stream and errors both give false, which makes serve() drop the client.
  static bool readAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::read(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve() {
    while (!stopping_) {
      // Slots 0 and 1 are the wake pipe and the listener; clients start at 2. The list is a
      // snapshot, so the mutex is not held while poll blocks.
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char buffer[16];
        [[maybe_unused]] ssize_t n = ::read(wake_[0], buffer, sizeof buffer);
        // The flag carries the request, not the byte: several wake bytes may be read at once, and
        // a wake for stopping leaves the clients alone.
        if (closeRequested_.exchange(false)) {
          std::lock_guard lock(mutex_);
          for (int fd : clients_) ::close(fd);
          clients_.clear();
          // The snapshot now holds closed descriptors, so it must be rebuilt before any are used.
          // A waiting connection is reported again by the next poll.
          continue;
        }
      }
      if (fds[1].revents != 0) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0 && dropNext_ > 0) {
          --dropNext_;
          ++accepted_;
          ::close(client);
        } else if (client >= 0) {
          std::lock_guard lock(mutex_);
          clients_.push_back(client);
          // Counted after the client is listed, so a test that sees the count rise can reach this
          // client with sendRaw().
          ++accepted_;
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (!handle(fds[i].fd)) {
          std::lock_guard lock(mutex_);
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        }
      }
    }
  }

  bool handle(int fd) {
    std::uint8_t header[Frame::kHeaderSize];
    if (!readAll(fd, header, sizeof header)) return false;
    std::uint32_t length = Frame::bodySize(header);
    std::vector<std::uint8_t> body(length);
    if (!readAll(fd, body.data(), length)) return false;
    auto decoded = MessageCodec::decode(body);
    if (!decoded || !decoded.value().is<ValueList>()) return false;
    ValueList request = *decoded.value().getIf<ValueList>();
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply goes out, so a test that has its reply finds the request in
      // requests().
      requests_.push_back(request);
    }
    // Called without the mutex, so a responder may itself call requests() or sendFrame() without
    // deadlock.
    std::optional<ValueList> reply = respond_ ? respond_(request) : std::nullopt;
    if (reply) {
      // The reply echoes the request's id: request [7, op, x] answered with {a, b} sends [7, a,
      // b], and an empty list sends just [7].
      ValueList values{request[0]};
      values.insert(values.end(), reply->begin(), reply->end());
      std::vector<std::uint8_t> bytes = Frame::of(Value(values));
      [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    return true;
  }

  Responder respond_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closeRequested_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<int> dropNext_{0};
  mutable std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<ValueList> requests_;
};

}  // namespace tvx::testing
