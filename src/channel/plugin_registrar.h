#pragma once

#include <memory>

#include "channel/binary_messenger.h"
#include "channel/method_call_delegate.h"
#include "channel/method_channel.h"

namespace tvx {

// The per-plugin registration handle that the engine hands out for a text key.
class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;

  virtual BinaryMessenger& messenger() = 0;

  // Makes `delegate` the handler of `channel` and keeps it alive while the engine runs.
  virtual void addMethodCallDelegate(std::shared_ptr<MethodCallDelegate> delegate,
                                     const MethodChannel& channel) = 0;
};

// A registrar over one messenger: the handler installed for a channel holds its delegate.
class MessengerRegistrar : public PluginRegistrar {
 public:
  explicit MessengerRegistrar(BinaryMessenger& messenger) : messenger_(&messenger) {}

  BinaryMessenger& messenger() override { return *messenger_; }
  void addMethodCallDelegate(std::shared_ptr<MethodCallDelegate> delegate,
                             const MethodChannel& channel) override {
    channel.setMethodCallDelegate(std::move(delegate));
  }

 private:
  BinaryMessenger* messenger_;
};

}  // namespace tvx
