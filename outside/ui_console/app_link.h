#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "channel/message_codec.h"

namespace tvx::ui {

// The console's side of the app's socket.
class AppLink {
 public:
  virtual ~AppLink() = default;

  // Sends `message` on `channel` and waits for its reply: the reply's bytes, or nullopt when
  // the connection ended or nothing came within `patience`. Any thread.
  virtual std::optional<Bytes> call(const std::string& channel, const Bytes& message,
                                    std::chrono::milliseconds patience) = 0;

  // Sends the window-server event `name`; open-url carries `url` (null when absent). Returns
  // false when the connection has ended. Any thread.
  virtual bool sendEvent(const std::string& name, const std::optional<std::string>& url) = 0;

  // Waits until the app has closed the connection; false when it is still open after
  // `patience`.
  virtual bool waitClosed(std::chrono::milliseconds patience) = 0;

  virtual bool isOpen() const = 0;
};

}  // namespace tvx::ui
