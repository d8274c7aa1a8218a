#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/binary_messenger.h"

namespace tvx::testing {

// A synchronous messenger: keeps the handlers and what the host sent, and delivers a message
// to a handler on the calling thread.
class TestMessenger : public BinaryMessenger {
 public:
  struct Sent {
    std::string channel;
    Bytes message;
    BinaryReply reply;
  };

  void send(const std::string& channel, Bytes message, BinaryReply reply) override {
    sent.push_back({channel, std::move(message), std::move(reply)});
  }
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    if (handler) {
      handlers[channel] = std::move(handler);
    } else {
      handlers.erase(channel);
    }
  }

  // Delivers `message` to the handler of `channel`; returns the reply bytes if one was given
  // before deliver() returned, and nullopt when no handler exists or the reply is pending.
  std::optional<Bytes> deliver(const std::string& channel, Bytes message) {
    auto it = handlers.find(channel);
    if (it == handlers.end()) return std::nullopt;
    auto replied = std::make_shared<std::optional<Bytes>>();
    it->second(std::move(message), [replied](Bytes reply) { *replied = std::move(reply); });
    return *replied;
  }

  std::map<std::string, BinaryMessageHandler> handlers;
  std::vector<Sent> sent;
};

}  // namespace tvx::testing
