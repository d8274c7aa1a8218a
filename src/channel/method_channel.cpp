#include "channel/method_channel.h"

#include <cstdio>

namespace tvx {

namespace {

// Encodes the answer with the method codec and hands it to the messenger's reply.
class EncodingResult : public MethodResult {
 public:
  explicit EncodingResult(BinaryReply reply) : reply_(std::move(reply)) {}

 protected:
  void onSuccess(std::optional<Value> value) override { reply_(MethodCodec::encodeSuccess(value)); }
  void onError(ChannelError error) override { reply_(MethodCodec::encodeError(error)); }
  void onNotImplemented() override { reply_(MethodCodec::encodeNotImplemented()); }

 private:
  BinaryReply reply_;
};

}  // namespace

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
  if (!handler) {
    messenger_->setMessageHandler(name_, nullptr);
    return;
  }
  messenger_->setMessageHandler(
      name_, [name = name_, handler = std::move(handler)](Bytes message, BinaryReply reply) {
        auto call = MethodCodec::decodeCall(message);
        if (!call.ok()) {
          std::fprintf(stderr, "channel %s: message is not a method call: %s\n", name.c_str(),
                       call.error().describe().c_str());
          std::fflush(stderr);
          if (reply) reply(MethodCodec::encodeNotImplemented());
          return;
        }
        handler(call.value(), std::make_shared<EncodingResult>(std::move(reply)));
      });
}

void MethodChannel::invokeMethod(const std::string& method, std::optional<Value> arguments,
                                 std::function<void(MethodReply)> onReply) const {
  BinaryReply reply;
  if (onReply) {
    reply = [onReply = std::move(onReply)](Bytes bytes) {
      auto decoded = MethodCodec::decodeReply(bytes);
      onReply(decoded.ok() ? decoded.value() : MethodReply{NotImplementedReply{}});
    };
  }
  messenger_->send(name_, MethodCodec::encodeCall(MethodCall{method, std::move(arguments)}),
                   std::move(reply));
}

}  // namespace tvx
