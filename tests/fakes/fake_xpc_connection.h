#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/message_codec.h"
#include "platform/xpc_connection.h"

namespace tvx::testing {

// An Xpc connection that keeps what is sent through its proxies and lets the test answer,
// fail, interrupt or invalidate. Callbacks run on the thread of the test call that triggers
// them. Thread-safe for sending.
class FakeXpcConnection : public XpcConnection,
                          public std::enable_shared_from_this<FakeXpcConnection> {
 public:
  struct Message {
    ValueList body;         // [operation, arguments...]
    XpcReplyHandler reply;  // used up by the first reply or failure: empty once answered
    XpcErrorHandler errorHandler;
    bool expectsReply = false;
  };

  class RemoteObject : public XpcRemoteObject {
   public:
    RemoteObject(std::shared_ptr<FakeXpcConnection> connection, XpcErrorHandler errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}
    bool conformsTo(std::string_view protocolName) const override {
      return connection_->conforming && connection_->remoteInterface() == protocolName;
    }
    void send(std::vector<std::uint8_t> body, XpcReplyHandler reply) override {
      connection_->record(std::move(body), std::move(reply), errorHandler_);
    }

   private:
    std::shared_ptr<FakeXpcConnection> connection_;
    XpcErrorHandler errorHandler_;
  };

  // When false, proxies do not conform to any protocol.
  bool conforming = true;
  // Given to the error handler while the proxy is being made.
  std::optional<XpcError> errorWhileMakingProxy;

  void setRemoteObjectInterface(std::string protocolName) override {
    std::lock_guard lock(mutex_);
    interface_ = std::move(protocolName);
  }
  void setInvalidationHandler(OnceCallback<void()> handler) override {
    invalidationHandler_ = std::move(handler);
  }
  void setInterruptionHandler(std::function<void()> handler) override {
    interruptionHandler_ = std::move(handler);
  }
  void resume() override { ++resumeCount_; }
  std::shared_ptr<XpcRemoteObject> remoteObjectProxy(XpcErrorHandler errorHandler) override {
    if (errorWhileMakingProxy && errorHandler) errorHandler(*errorWhileMakingProxy);
    return std::make_shared<RemoteObject>(shared_from_this(), std::move(errorHandler));
  }

  std::string remoteInterface() const {
    std::lock_guard lock(mutex_);
    return interface_;
  }
  int resumeCount() const { return resumeCount_; }
  bool hasInvalidationHandler() const { return static_cast<bool>(invalidationHandler_); }
  bool hasInterruptionHandler() const { return static_cast<bool>(interruptionHandler_); }

  std::size_t sentCount() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  // The decoded body of the i-th message sent.
  ValueList body(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return messages_.at(i).body;
  }
  // The operation name of the i-th message.
  std::string operation(std::size_t i) const {
    ValueList b = body(i);
    return b.empty() || !b[0].is<std::string>() ? "" : *b[0].getIf<std::string>();
  }
  bool expectsReply(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return messages_.at(i).expectsReply;
  }

  // Runs the i-th message's reply with `values` (encoded as one list). The reply handler runs
  // at most once: a second reply to the same message finds it used up and does nothing.
  void reply(std::size_t i, ValueList values) {
    replyRaw(i, MessageCodec::encode(Value(std::move(values))));
  }
  // Runs the i-th message's reply with raw bytes.
  void replyRaw(std::size_t i, std::vector<std::uint8_t> bytes) {
    XpcReplyHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(messages_.at(i).reply);
    }
    if (handler) std::move(handler).run(std::move(bytes));
  }
  // Runs the error handler of the i-th message's proxy; the message's reply never runs after.
  void fail(std::size_t i, XpcError error) {
    XpcErrorHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = messages_.at(i).errorHandler;
      messages_.at(i).reply = nullptr;
    }
    if (handler) handler(error);
  }
  // Drops every message and handler: what they hold (proxies, owners) is released.
  void reset() {
    std::vector<Message> messages;
    OnceCallback<void()> invalidation = std::move(invalidationHandler_);
    std::function<void()> interruption;
    {
      std::lock_guard lock(mutex_);
      messages.swap(messages_);
    }
    interruption.swap(interruptionHandler_);
  }
  // Fails every unanswered message that expects a reply, then runs the interruption handler.
  void interrupt() {
    failPending({XpcErrorKind::interrupted, "interrupted"});
    if (interruptionHandler_) interruptionHandler_();
  }
  // Fails every unanswered message, then runs the invalidation handler (once: a connection is
  // invalidated for good).
  void invalidate() {
    failPending({XpcErrorKind::invalidated, "invalidated"});
    if (invalidationHandler_) std::move(invalidationHandler_).run();
  }

 private:
  void record(std::vector<std::uint8_t> body, XpcReplyHandler reply,
              const XpcErrorHandler& errorHandler) {
    auto decoded = MessageCodec::decode(body);
    ValueList list;
    if (decoded && decoded.value().is<ValueList>()) list = *decoded.value().getIf<ValueList>();
    std::lock_guard lock(mutex_);
    bool expectsReply = static_cast<bool>(reply);
    messages_.push_back({std::move(list), std::move(reply), errorHandler, expectsReply});
  }
  void failPending(const XpcError& error) {
    std::vector<XpcErrorHandler> handlers;
    {
      std::lock_guard lock(mutex_);
      for (Message& m : messages_) {
        if (!m.reply) continue;  // answered, or no reply expected
        m.reply = nullptr;
        handlers.push_back(m.errorHandler);
      }
    }
    for (auto& h : handlers) {
      if (h) h(error);
    }
  }

  mutable std::mutex mutex_;
  std::string interface_;
  OnceCallback<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;
  int resumeCount_ = 0;
  std::vector<Message> messages_;
};

}  // namespace tvx::testing
