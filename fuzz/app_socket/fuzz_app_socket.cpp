// Fuzzes the app's socket as a peer sees it: each input is the byte stream of one connection to a
// real socket server (frames cut, decoded and dispatched, calls answered by a channel handler that
// decodes its method call as the host's channels do). After each input the server must still
// serve: a fresh connection's call gets its reply. A crash, a hang or a server that stops
// answering is a finding.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "channel/argument_map.h"
#include "channel/method_codec.h"
#include "engine/app_frame.h"
#include "engine/app_socket_server.h"
#include "engine/engine_messenger.h"

namespace {

using namespace tvx;
using namespace tvx::sim;

// Runs every task at once on the calling thread (the server's), one at a time.
class ImmediateQueue : public MainQueue {
 public:
  void post(Task task) override {
    std::lock_guard lock(mutex_);
    std::move(task).run();
  }
  void after(int, Task task) override { post(std::move(task)); }

 private:
  std::recursive_mutex mutex_;
};

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "app socket fuzz: %s\n", what);
    std::abort();
  }
}

int connectTo(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "connect");
  return fd;
}

// Waits up to 10 seconds for something to read. The fuzzer's own alarm interrupts waits, so an
// interrupted wait is resumed.
bool readable(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 10000);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

ssize_t receive(int fd, std::uint8_t* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads until the server closes the connection; false if it never does (a hang).
bool drainUntilClosed(int fd) {
  std::uint8_t buffer[4096];
  for (;;) {
    if (!readable(fd)) return false;
    if (receive(fd, buffer, sizeof buffer) <= 0) return true;
  }
}

bool readExactly(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (!readable(fd)) return false;
    ssize_t n = receive(fd, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Harness {
  Harness() {
    char pattern[] = "/tmp/tvx-fuzz-app-XXXXXX";
    check(::mkdtemp(pattern) != nullptr, "mkdtemp");
    socket = std::filesystem::path(pattern) / "app.socket";
    // The handler reads its call as the host's channels do: a method call, then text arguments.
    messenger.setMessageHandler("com.tarvenix.app/vpn", [](Bytes message, BinaryReply reply) {
      auto call = MethodCodec::decodeCall(message);
      if (!call.ok()) {
        std::move(reply).run({});
        return;
      }
      auto arguments = ArgumentMap::read(call.value().arguments, ArgumentMap::Nulls::absentKeys);
      std::move(reply).run(MethodCodec::encodeSuccess(
          Value(call.value().method + (arguments.isMap() ? " with map" : ""))));
    });
    AppSocketServer::Settings settings;
    settings.allowedUid = ::getuid();
    settings.diagnostics = [](const std::string&) {};
    auto opened = AppSocketServer::open(
        socket, messenger, [](WindowServerEvent, EventReceipt) {}, std::move(settings));
    check(opened.ok(), "open the server");
    server = std::move(opened).value();
  }
  ~Harness() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(socket.parent_path(), ignored);
  }

  // A well-formed call on a fresh connection gets its reply.
  void checkServing() {
    int fd = connectTo(socket);
    Bytes frame = AppFrame::encode(
        CallFrame{77, "com.tarvenix.app/vpn", MethodCodec::encodeCall({"ping", {}})});
    check(
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()),
        "send the check call");
    std::uint8_t header[Frame::kHeaderSize];
    check(readExactly(fd, header, sizeof header), "the check call is answered");
    Bytes body(Frame::bodySize(header));
    check(readExactly(fd, body.data(), body.size()), "the check reply is whole");
    auto reply = AppFrame::decode(body);
    check(reply.ok() && std::holds_alternative<ReplyFrame>(reply.value()) &&
              std::get<ReplyFrame>(reply.value()).id == 77,
          "the check reply carries the call's id");
    ::close(fd);
  }

  ImmediateQueue queue;
  EngineMessenger messenger{queue};
  std::filesystem::path socket;
  std::unique_ptr<AppSocketServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  int fd = connectTo(harness.socket);
  // The server reads while it writes, so sending everything first cannot stall; once it has
  // closed the connection, the rest of the input is refused, as a real peer would see.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  check(drainUntilClosed(fd), "the server closes a connection whose peer has finished");
  ::close(fd);
  harness.checkServing();
  return 0;
}
