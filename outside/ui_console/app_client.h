#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channel/result.h"
#include "ui_console/app_link.h"

namespace tvx::ui {

// A connection to the app's socket: frames (Frame) of one encoded value, a list naming the frame
// ("call", "reply", "event"). One thread of this object's own owns the socket: it alone reads and
// writes it. Other threads hand it whole frames to write and wait for what they need (a call for
// its reply, an event until it is written). Replies go to the waiting call; calls from the app go
// to the incoming handler on the socket's thread, whose answer that thread sends back as the
// reply.
class AppClient : public AppLink {
 public:
  // Handles a call from the app (on the socket's thread) and gives the reply's bytes.
  using IncomingCall = std::function<Bytes(const std::string& channel, const Bytes& message)>;
  // Told once, on the socket's thread, when the app ended the connection (never after close());
  // the text says why.
  using Closed = std::function<void(const std::string& why)>;

  static Result<std::unique_ptr<AppClient>, std::string> connect(
      const std::filesystem::path& socketPath, IncomingCall incoming, Closed closed);

  // Closes the connection (see close()).
  ~AppClient() override;

  CallResult call(const std::string& channel, const Bytes& message,
                  std::chrono::milliseconds patience, const Interrupted& interrupted) override;
  // Returns once the event is written (false: the connection ended first).
  bool sendEvent(const std::string& name, const std::optional<std::string>& url) override;
  bool waitClosed(std::chrono::milliseconds patience, const Interrupted& interrupted) override;
  void wakeWaiters() override;
  bool isOpen() const override { return open_.load(); }

  // Ends the connection from this side, once the frames handed over before have been written,
  // and waits for the socket's thread: the Closed callback is not told. Not from the socket's
  // thread.
  void close();

 private:
  AppClient(int fd, IncomingCall incoming, Closed closed);

  // Hands a whole frame around `body` to the socket's thread; its number in the order of
  // writing, or nullopt when the connection has ended.
  std::optional<std::uint64_t> post(const Value& body);
  std::optional<std::uint64_t> postEncoded(const Bytes& encoded);
  void wake();
  // The socket's thread.
  void run();
  // Writes what it can of the queued frames; false when the socket failed.
  bool writeSome();
  // Handles one frame from the app; false when it is not one this console understands.
  bool handle(ByteView body);
  void end(const std::string& why);

  const int fd_;
  int wake_[2] = {-1, -1};
  IncomingCall incoming_;
  Closed closed_;
  std::atomic<bool> open_{true};
  std::atomic<bool> closing_{false};  // close() has begun: the end is this side's
  std::atomic<std::int64_t> nextId_{1};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, std::optional<Bytes>> waiting_;  // id -> reply once it came
  std::deque<Bytes> outgoing_;                            // whole frames, oldest first
  std::size_t writtenOfFront_ = 0;                        // socket's thread only
  std::uint64_t posted_ = 0;                              // frames handed over so far
  std::uint64_t written_ = 0;                             // of them, written whole

  std::thread thread_;
};

}  // namespace tvx::ui
