#include "channel/method_channel.h"

#include <cstdio>

namespace tvx {

namespace {

// Encodes the answer with the method codec and hands it to the messenger's reply, which the
// first answer uses up; a later answer finds it gone and is dropped with one line on standard
// error. Answered by one thread at a time (see MethodResult).
class EncodingResult : public MethodResult {
 public:
  explicit EncodingResult(BinaryReply reply) : reply_(std::move(reply)) {}

 protected:
  void onSuccess(std::optional<Value> value) override {
    if (usable("success")) std::move(reply_).run(MethodCodec::encodeSuccess(value));
  }
  void onError(ChannelError error) override {
    if (usable("error")) std::move(reply_).run(MethodCodec::encodeError(error));
  }
  void onNotImplemented() override {
    if (usable("not implemented")) std::move(reply_).run(MethodCodec::encodeNotImplemented());
  }

 private:
  bool usable(const char* kind) const {
    if (reply_) return true;
    std::fprintf(stderr, "MethodResult: dropping a second answer (%s); a call is answered once\n",
                 kind);
    std::fflush(stderr);
    return false;
  }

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
          if (reply) std::move(reply).run(MethodCodec::encodeNotImplemented());
          return;
        }
        handler(call.value(), std::make_unique<EncodingResult>(std::move(reply)));
      });
}

void MethodChannel::invokeMethod(const std::string& method, std::optional<Value> arguments,
                                 MethodReplyHandler onReply) const {
  BinaryReply reply;
  if (onReply) {
    reply = [onReply = std::move(onReply)](Bytes bytes) mutable {
      auto decoded = MethodCodec::decodeReply(bytes);
      std::move(onReply).run(decoded.ok() ? decoded.value() : MethodReply{NotImplementedReply{}});
    };
  }
  messenger_->send(name_, MethodCodec::encodeCall(MethodCall{method, std::move(arguments)}),
                   std::move(reply));
}

}  // namespace tvx
