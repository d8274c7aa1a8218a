#pragma once

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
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
// ("call", "reply", "event"). A thread of its own reads the app's frames: replies go to the
// waiting call; calls from the app go to the incoming handler, whose answer is sent back as the
// reply. Frames are written whole by whichever thread sends them, one at a time.
class AppClient : public AppLink {
 public:
  // Handles a call from the app (on the reading thread) and gives the reply's bytes.
  using IncomingCall = std::function<Bytes(const std::string& channel, const Bytes& message)>;
  // Told once, on the reading thread, when the app ended the connection (never after close());
  // the text says why.
  using Closed = std::function<void(const std::string& why)>;

  static Result<std::unique_ptr<AppClient>, std::string> connect(
      const std::filesystem::path& socketPath, IncomingCall incoming, Closed closed);

  // Closes the connection (see close()).
  ~AppClient() override;

  CallResult call(const std::string& channel, const Bytes& message,
                  std::chrono::milliseconds patience, const Interrupted& interrupted) override;
  bool sendEvent(const std::string& name, const std::optional<std::string>& url) override;
  bool waitClosed(std::chrono::milliseconds patience, const Interrupted& interrupted) override;
  void wakeWaiters() override;
  bool isOpen() const override { return open_.load(); }

  // Ends the connection from this side and waits for the reading thread: the Closed callback is
  // not told. Not from the reading thread.
  void close();

 private:
  AppClient(int fd, IncomingCall incoming, Closed closed);
  bool writeFrame(const Value& body);
  bool writeEncoded(const Bytes& encoded);
  void readLoop();
  // Handles one frame from the app; false when it is not one this console understands.
  bool handle(ByteView body);
  void end(const std::string& why);

  // Never run: the socket's reads and writes are synchronous.
  asio::io_context io_;
  asio::local::stream_protocol::socket socket_;
  IncomingCall incoming_;
  Closed closed_;
  std::atomic<bool> open_{true};
  std::atomic<bool> closing_{false};  // close() has begun: the end is this side's
  std::atomic<std::int64_t> nextId_{1};
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, std::optional<Bytes>> waiting_;  // id -> reply once it came
  std::thread reader_;
};

}  // namespace tvx::ui
