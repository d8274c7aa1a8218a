#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "channel/message_codec.h"

namespace tvx::ui {

// How a call over the app's socket ended.
struct CallResult {
  enum class Kind {
    replied,      // `reply` holds the reply's bytes
    noReply,      // nothing came within the patience
    closed,       // the connection ended (or had ended) first
    interrupted,  // the person stopped waiting; a late reply is dropped
    tooLarge,     // not sent: the frame would be larger than a frame can be
  };
  Kind kind = Kind::noReply;
  Bytes reply;
  std::size_t frameSize = 0;  // tooLarge: the size the frame's body would have had

  static CallResult of(Kind kind) {
    CallResult result;
    result.kind = kind;
    return result;
  }
};

// The console's side of the app's socket.
class AppLink {
 public:
  // Tells a wait to stop early; evaluated while waiting, after every wakeWaiters().
  using Interrupted = std::function<bool()>;

  virtual ~AppLink() = default;

  // Sends `message` on `channel` and waits up to `patience` for its reply, or until
  // `interrupted` says so. Any thread.
  virtual CallResult call(const std::string& channel, const Bytes& message,
                          std::chrono::milliseconds patience, const Interrupted& interrupted) = 0;

  // Sends the window-server event `name`; open-url carries `url` (null when absent). Returns
  // false when the connection has ended. Any thread.
  virtual bool sendEvent(const std::string& name, const std::optional<std::string>& url) = 0;

  // Waits until the app has closed the connection; false when it is still open after
  // `patience` or when `interrupted` says so first.
  virtual bool waitClosed(std::chrono::milliseconds patience, const Interrupted& interrupted) = 0;

  // Wakes every wait, which then asks its `interrupted` again. Any thread.
  virtual void wakeWaiters() = 0;

  virtual bool isOpen() const = 0;
};

}  // namespace tvx::ui
