/*
 * Talks to a helper daemon over its Unix socket in single short exchanges, each on a connection of
 * its own that is closed before the method returns. A request goes out as one frame, and where a
 * reply is expected, readFrame gathers bytes until a whole frame is there or the deadline passes.
 * versionOfProgram builds on the other methods: it spawns the program on a private socket, polls
 * until that socket accepts, asks the version, requests the exit and reaps the child.
 */
#include "ui_console/helper_socket_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "channel/frame.h"
#include "channel/frame_reader.h"
#include "channel/message_codec.h"
#include "helper/helper_operations.h"
#include "ui_console/unix_socket.h"

namespace tvx::ui {

namespace {

namespace ops = helper_operations;

// A connected socket, or -1.
int connectTo(const std::filesystem::path& socket) {
  std::string ignored;
  return connectUnixSocket(socket, ignored);
}

// One short frame on a fresh socket: a single send takes it whole.
bool sendFrame(int fd, const Value& body) {
  Bytes frame = Frame::of(body);
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// The next whole frame's body read from `fd` with `reader` by `deadline`; nullopt when the
// connection ends, the frame is refused or the time is up first.
std::optional<Bytes> readFrame(int fd, FrameReader& reader,
                               std::chrono::steady_clock::time_point deadline) {
  // The reader is asked before the socket, since bytes already received may complete a frame; only
  // needMore leads to another wait.
  for (;;) {
    ByteView body;
    FrameReader::Status status = reader.next(body);
    if (status == FrameReader::Status::frame) return Bytes(body.begin(), body.end());
    if (status != FrameReader::Status::needMore) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so 0.9 ms left counts as 0 and ends the wait. It is
    // worked out anew each round, so interrupted polls and partial frames do not extend the
    // deadline.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    std::span<std::uint8_t> room = reader.room();
    ssize_t n = ::recv(fd, room.data(), room.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    reader.received(static_cast<std::size_t>(n));
  }
}

std::string textOf(const Value& value) {
  if (const auto* text = value.getIf<std::string>()) return *text;
  return "(none)";
}

}  // namespace

std::optional<HelperSocketClient::Version> HelperSocketClient::version(
    const std::filesystem::path& socket, std::chrono::milliseconds patience) {
  int fd = connectTo(socket);
  if (fd < 0) return std::nullopt;
  std::optional<Version> version;
  auto deadline = std::chrono::steady_clock::now() + patience;
  if (sendFrame(fd, Value(ValueList{
                        Value(1), Value(std::string(ops::GetVersionWithCompletion::selector))}))) {
    FrameReader reader;
    if (auto body = readFrame(fd, reader, deadline)) {
      auto decoded = MessageCodec::decode(*body);
      const ValueList* reply = decoded.ok() ? decoded.value().getIf<ValueList>() : nullptr;
      // A usable reply has exactly three items: the id, the version and the build.
      if (reply != nullptr && reply->size() == 3) {
        version = Version{textOf((*reply)[1]), textOf((*reply)[2])};
      }
    }
  }
  ::close(fd);
  return version;
}

std::optional<HelperSocketClient::Version> HelperSocketClient::versionOfProgram(
    const std::filesystem::path& program, std::chrono::milliseconds patience) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/tarvenix-ui-helper-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::nullopt;
  std::filesystem::path folder = pattern;
  std::filesystem::path socket = folder / "probe.socket";
  std::string path = program.string();
  std::string socketText = socket.string();
  // These pointers lead into `path` and `socketText`, which must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<char*> argv{path.data(), const_cast<char*>("--socket"), socketText.data(), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  bool started = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp) == 0;
  posix_spawn_file_actions_destroy(&actions);
  std::optional<Version> found;
  if (started) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    // Waiting ends when the socket accepts, the time is up or the child has exited; in the last
    // case this waitpid has already reaped it.
    while (!listening(socket) && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(pid, nullptr, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // `patience` applies to each stage afresh: with 2 s, listening, answering and exiting may take
    // about 6 s together.
    found = version(socket, patience);
    askToExit(socket);
    deadline = std::chrono::steady_clock::now() + patience;
    // 0 means still running. A child reaped earlier gives -1, which ends the loop at once, so no
    // signal goes to a pid that is no longer ours.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ignored;
  // Removed only once the child is gone, so that it cannot put files back into the folder.
  std::filesystem::remove_all(folder, ignored);
  return found;
}

// True means only that the request was sent; a caller that needs the daemon gone must wait for
// that itself, as versionOfProgram does.
bool HelperSocketClient::askToExit(const std::filesystem::path& socket) {
  int fd = connectTo(socket);
  if (fd < 0) return false;
  bool sent =
      sendFrame(fd, Value(ValueList{Value(0), Value(std::string(ops::ExitHelper::selector))}));
  ::close(fd);
  return sent;
}

bool HelperSocketClient::listening(const std::filesystem::path& socket) {
  int fd = connectTo(socket);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace tvx::ui
