/*
 * Passes messages both ways between the host and the UI layer. send() calls the attached link on
 * the caller's thread and routes the answer back through the main queue, while deliver() posts the
 * UI's message to that queue and looks up the handler there. One mutex guards the handler map and
 * the link pointer.
 */
#include "engine/engine_messenger.h"

#include <memory>

namespace tvx::sim {

namespace {

// A reply that cannot go unanswered: dropped without an answer, it answers zero bytes, on the
// thread that dropped it. Move-only, like the reply it holds.
class AnswerOnDrop {
 public:
  explicit AnswerOnDrop(BinaryReply reply) : reply_(std::move(reply)) {}
  AnswerOnDrop(AnswerOnDrop&&) noexcept = default;
  AnswerOnDrop& operator=(AnswerOnDrop&&) = delete;
  ~AnswerOnDrop() {
    // A reply is answered just once because running or moving reply_ leaves it empty, which this
    // test relies on.
    if (reply_) std::move(reply_).run({});
  }
  void operator()(Bytes bytes) { std::move(reply_).run(std::move(bytes)); }

 private:
  BinaryReply reply_;
};

}  // namespace

void EngineMessenger::send(const std::string& channel, Bytes message, BinaryReply reply) {
  // Answers come back on the main queue, as the engine delivers everything else.
  BinaryReply onMain;
  if (reply) {
    onMain = AnswerOnDrop([this, reply = std::move(reply)](Bytes bytes) mutable {
      queue_.post([reply = std::move(reply), bytes = std::move(bytes)]() mutable {
        std::move(reply).run(std::move(bytes));
      });
    });
  }
  UiLink* link;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that callUi() runs unlocked and can call back into this messenger, whose mutex
    // is not recursive.
    link = link_;
  }
  if (link == nullptr) {
    // This posts zero bytes to the main queue, as a real answer would, instead of running the
    // caller's reply here.
    if (onMain) std::move(onMain).run({});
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
               reply = BinaryReply(AnswerOnDrop(std::move(reply)))]() mutable {
    BinaryMessageHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(channel);
      // Taking a copy lets a handler replace or remove itself through setMessageHandler() while it
      // runs.
      if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      if (reply) std::move(reply).run({});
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
