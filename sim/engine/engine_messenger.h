#pragma once

#include <map>
#include <mutex>
#include <string>

#include "channel/binary_messenger.h"
#include "engine/ui_link.h"
#include "platform/main_queue.h"

namespace tvx::sim {

// The engine's messenger. Messages from the UI layer reach their channel's handler on the main
// queue, one at a time, in the order they arrived; messages from the host go out through the
// attached UI link, and their answers come back on the main queue.
class EngineMessenger : public BinaryMessenger {
 public:
  explicit EngineMessenger(MainQueue& queue) : queue_(queue) {}

  // Any thread. `reply` runs on the main queue, exactly once (with zero bytes when the link
  // drops the answer without giving it). Without `reply`, the link is asked for no answer.
  void send(const std::string& channel, Bytes message, BinaryReply reply) override;
  // Any thread; takes effect for messages delivered after it.
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

  // A message from the UI layer on `channel`. On the main queue the channel's handler (as it is
  // then) receives it with `reply`, which it runs once, on whichever thread answers; with no
  // handler, `reply` gets zero bytes. A handler that drops `reply` without answering answers
  // zero bytes, on the thread that dropped it. Any thread.
  void deliver(std::string channel, Bytes message, BinaryReply reply);

  // Where send() carries the host's messages; null detaches. `link` must outlive its
  // attachment. Any thread.
  void attach(UiLink* link);

  bool hasHandler(const std::string& channel) const;

 private:
  MainQueue& queue_;
  mutable std::mutex mutex_;
  std::map<std::string, BinaryMessageHandler> handlers_;
  UiLink* link_ = nullptr;
};

}  // namespace tvx::sim
