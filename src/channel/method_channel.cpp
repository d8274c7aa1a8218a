#include "channel/method_channel.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

#include "channel/pending_call.h"

namespace tvx {

namespace {

// The one block kept for a channel's result (see EncodingResult::operator new).
struct ResultBlock {
  alignas(std::max_align_t) unsigned char storage[128];
  std::atomic<bool> taken{false};
};
ResultBlock resultBlock;

// Encodes the answer with the method codec and hands it to the messenger's reply, which the
// first answer uses up; a later answer finds it gone, is dropped, and the messenger is told.
// Answered by one thread at a time (see MethodResult). Keeps the room for its pending call, so
// that a call that waits costs the one allocation made when it arrived.
class EncodingResult final : public MethodResult {
 public:
  EncodingResult(BinaryReply reply, BinaryMessenger& messenger)
      : reply_(std::move(reply)), messenger_(messenger), pending_(*this) {}

  // Most calls are answered before the next one arrives, so one block is kept for a result and
  // reused while it is free; a result made while it is taken (a call still waiting) comes from
  // the heap. Taken on the thread that delivers the call, given back on whichever thread frees
  // the result.
  static void* operator new(std::size_t size) {
    if (size <= sizeof(resultBlock.storage) && !resultBlock.taken.load(std::memory_order_relaxed) &&
        !resultBlock.taken.exchange(true, std::memory_order_acquire)) {
      return resultBlock.storage;
    }
    return ::operator new(size);
  }
  static void operator delete(void* p) noexcept {
    if (p == resultBlock.storage) {
      resultBlock.taken.store(false, std::memory_order_release);
      return;
    }
    ::operator delete(p);
  }

 protected:
  PendingCall* embeddedPendingCall() noexcept override { return &pending_; }

  void onSuccess(const std::optional<Value>& value) override {
    if (usable("success")) std::move(reply_).run(MethodCodec::encodeSuccess(value));
  }
  void onError(ChannelError error) override {
    if (usable("error")) std::move(reply_).run(MethodCodec::encodeError(error));
  }
  void onNotImplemented() override {
    if (usable("not implemented")) std::move(reply_).run(MethodCodec::encodeNotImplemented());
  }

 private:
  // Whether this is the first answer and there is a reply to send it with.
  bool usable(std::string_view kind) {
    if (answered_) {
      messenger_.secondAnswerDropped(kind);
      return false;
    }
    answered_ = true;
    return static_cast<bool>(reply_);
  }

  BinaryReply reply_;
  BinaryMessenger& messenger_;
  bool answered_ = false;
  PendingCall pending_;
};

static_assert(sizeof(EncodingResult) <= sizeof(ResultBlock::storage) &&
                  alignof(EncodingResult) <= alignof(std::max_align_t),
              "a result fits the block kept for it");

}  // namespace

void BinaryMessenger::secondAnswerDropped(std::string_view kind) {
  std::fprintf(stderr, "channel: dropping a second answer (%.*s); a call is answered once\n",
               static_cast<int>(kind.size()), kind.data());
  std::fflush(stderr);
}

namespace {

// The messenger's handler of channel `name`: decodes each call and hands it, with the result
// that encodes its answer, to `dispatch`.
template <typename Dispatch>
BinaryMessageHandler decodingHandler(std::string name, BinaryMessenger* messenger,
                                     Dispatch dispatch) {
  return [name = std::move(name), messenger, dispatch = std::move(dispatch)](Bytes message,
                                                                             BinaryReply reply) {
    auto call = MethodCodec::decodeCall(message);
    if (!call.ok()) {
      std::fprintf(stderr, "channel %s: message is not a method call: %s\n", name.c_str(),
                   call.error().describe().c_str());
      std::fflush(stderr);
      if (reply) std::move(reply).run(MethodCodec::encodeNotImplemented());
      return;
    }
    dispatch(call.value(), std::make_unique<EncodingResult>(std::move(reply), *messenger));
  };
}

}  // namespace

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
  if (!handler) {
    messenger_->setMessageHandler(name_, nullptr);
    return;
  }
  messenger_->setMessageHandler(name_, decodingHandler(name_, messenger_, std::move(handler)));
}

void MethodChannel::setMethodCallDelegate(std::shared_ptr<MethodCallDelegate> delegate) const {
  messenger_->setMessageHandler(
      name_, decodingHandler(name_, messenger_,
                             [delegate = std::move(delegate)](
                                 const MethodCall& call, std::unique_ptr<MethodResult> result) {
                               delegate->handleMethodCall(call, std::move(result));
                             }));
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
