#include "engine/engine_messenger.h"

#include <memory>

namespace tvx::sim {

namespace {

// The state of one answer, shared by every copy of its reply function.
struct Answer {
  explicit Answer(BinaryReply r) : reply(std::move(r)) {}
  // Dropped unanswered: zero bytes, on the thread that dropped the last copy.
  ~Answer() {
    if (!done.exchange(true) && reply) reply({});
  }
  std::atomic<bool> done{false};
  BinaryReply reply;
};

// Lets the first of several answers through, and answers zero bytes when every copy goes
// without one.
BinaryReply once(BinaryReply reply) {
  auto answer = std::make_shared<Answer>(std::move(reply));
  return [answer](Bytes bytes) {
    if (answer->done.exchange(true)) return;
    if (answer->reply) answer->reply(std::move(bytes));
  };
}

}  // namespace

void EngineMessenger::send(const std::string& channel, Bytes message, BinaryReply reply) {
  // Answers come back on the main queue, as the engine delivers everything else.
  BinaryReply onMain;
  if (reply) {
    onMain = once([this, reply = std::move(reply)](Bytes bytes) {
      queue_.post([reply, bytes = std::move(bytes)]() mutable { reply(std::move(bytes)); });
    });
  } else {
    onMain = [](Bytes) {};
  }
  UiLink* link;
  {
    std::lock_guard lock(mutex_);
    link = link_;
  }
  if (link == nullptr) {
    onMain({});
    return;
  }
  link->callUi(channel, std::move(message), std::move(onMain));
}

void EngineMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  std::lock_guard lock(mutex_);
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

void EngineMessenger::deliver(std::string channel, Bytes message, BinaryReply reply) {
  queue_.post([this, channel = std::move(channel), message = std::move(message),
               reply = once(std::move(reply))]() mutable {
    BinaryMessageHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(channel);
      if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      reply({});
      return;
    }
    handler(std::move(message), std::move(reply));
  });
}

void EngineMessenger::attach(UiLink* link) {
  std::lock_guard lock(mutex_);
  link_ = link;
}

bool EngineMessenger::hasHandler(const std::string& channel) const {
  std::lock_guard lock(mutex_);
  return handlers_.count(channel) != 0;
}

}  // namespace tvx::sim
