#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tunnel_provider_manager.h"
#include "platform/tunnel_provider_session.h"

namespace tvx::testing {

// A connection whose status and answers the test sets, and which keeps what it was asked to do.
// One thread.
class FakeTunnelProviderSession : public TunnelProviderSession {
 public:
  struct SentMessage {
    std::string bytes;
    ProviderReply reply;
  };

  VPNStatus status() const override { return currentStatus; }
  std::shared_ptr<TunnelProviderManager> manager() const override { return owner.lock(); }

  std::optional<SystemError> startTunnel(const StartOptions& options) override {
    starts.push_back(options);
    return startError;
  }
  void stopTunnel() override { ++stops; }
  // Fails at once with `sendError` when set; otherwise keeps the message for replyToAll().
  void sendProviderMessage(std::string message, ProviderReply reply) override {
    if (sendError) {
      std::move(reply).run(sendError, std::nullopt);
      return;
    }
    messages.push_back({std::move(message), std::move(reply)});
  }

  // Runs the reply callback of every message sent and not yet answered.
  void replyToAll() {
    for (auto& message : messages) {
      if (message.reply) std::move(message.reply).run(std::nullopt, std::string("ok"));
    }
  }

  VPNStatus currentStatus = VPNStatus::Disconnected;
  std::optional<SystemError> startError;
  std::optional<SystemError> sendError;
  std::vector<StartOptions> starts;
  int stops = 0;
  std::vector<SentMessage> messages;
  std::weak_ptr<TunnelProviderManager> owner;
};

}  // namespace tvx::testing
