/*
 * Converts between the three kinds of frame, call, reply and event, and their bytes. A body is a
 * list whose first value is a text naming the kind, followed by that kind's fields in fixed order.
 * encode produces a complete frame, header and body in one buffer, while decode takes the body
 * alone. The two must agree on names, field order and counts, because decode refuses a list of
 * another length or a field of another type.
 */
#include "engine/app_frame.h"

#include <algorithm>

#include "engine/decoded_size.h"

namespace tvx::sim {

namespace {

// decode has already matched list[0] as "event", so the name is at index 1 and any argument at
// index 2. The sizes tested here include both leading texts: an event without arguments has size
// 2.
Result<WindowServerEvent, std::string> decodeEvent(const ValueList& list) {
  const auto* name = list.size() >= 2 ? list[1].getIf<std::string>() : nullptr;
  if (name == nullptr) return std::string("event frame without a name");
  using Kind = WindowServerEvent::Kind;
  if (*name == "open-url") {
    if (list.size() != 3) return std::string("open-url event needs exactly one argument");
    // Null is a valid argument meaning that there is no URL, and it matches what encode writes for
    // an empty optional. A missing argument is an error instead.
    if (list[2].isNull()) return WindowServerEvent{Kind::openURL, std::nullopt};
    const auto* url = list[2].getIf<std::string>();
    if (url == nullptr) return std::string("open-url event argument is neither text nor null");
    return WindowServerEvent{Kind::openURL, *url};
  }
  // These names must match those chosen in encode, or an event sent by one side is unknown to the
  // other.
  static const std::pair<const char*, Kind> kPlain[] = {
      {"quit", Kind::quit}, {"reopen", Kind::reopen}, {"close-windows", Kind::closeWindows}};
  for (const auto& [text, kind] : kPlain) {
    if (*name != text) continue;
    if (list.size() != 2) return std::string(text) + " event takes no arguments";
    return WindowServerEvent{kind, std::nullopt};
  }
  return std::string("unknown event");
}

}  // namespace

Bytes AppFrame::encode(const AppFrameBody& body) {
  // The body is written straight after the header: none of a frame's values is aligned (texts,
  // integers, byte lists and null), so the 4-byte offset changes no byte of it.
  Bytes out;
  // Starts the buffer for each kind: room for the header, filled in at the end, then the list's
  // type byte and count. The counts passed are 2 to 4, so one byte holds them. `room` only sizes
  // the reservation; too low an estimate costs a reallocation, not a wrong frame.
  auto list = [&out](std::uint8_t count, std::size_t room) {
    out.reserve(Frame::kHeaderSize + 2 + room);
    out.resize(Frame::kHeaderSize);
    out.push_back(12);  // a list of `count` values
    out.push_back(count);
  };
  if (const auto* call = std::get_if<CallFrame>(&body)) {
    // For a channel of 10 bytes and a message of 100, the room is 16 + 15 + 105 = 136 bytes. The
    // 16 stands for the kind's text and the id.
    list(4, 16 + call->channel.size() + 5 + call->message.size() + 5);
    MessageCodec::encodeTextInto("call", out);
    MessageCodec::encodeInto(Value::integer(call->id), out);
    MessageCodec::encodeTextInto(call->channel, out);
    MessageCodec::encodeBytesInto(call->message, out);
  } else if (const auto* reply = std::get_if<ReplyFrame>(&body)) {
    list(3, 16 + reply->reply.size() + 5);
    MessageCodec::encodeTextInto("reply", out);
    MessageCodec::encodeInto(Value::integer(reply->id), out);
    MessageCodec::encodeBytesInto(reply->reply, out);
  } else {
    const auto& event = std::get<EventFrame>(body).event;
    using Kind = WindowServerEvent::Kind;
    // The last branch takes whatever kind is left, so a new kind needs its own name here and in
    // decodeEvent, or it would go out as "close-windows".
    const char* name = event.kind == Kind::quit      ? "quit"
                       : event.kind == Kind::reopen  ? "reopen"
                       : event.kind == Kind::openURL ? "open-url"
                                                     : "close-windows";
    bool withUrl = event.kind == Kind::openURL;
    list(withUrl ? 3 : 2, 32 + (event.url ? event.url->size() + 5 : 1));
    MessageCodec::encodeTextInto("event", out);
    MessageCodec::encodeTextInto(name, out);
    if (withUrl) {
      if (event.url) {
        MessageCodec::encodeTextInto(*event.url, out);
      } else {
        // The null keeps the list at the three values announced above; leaving it out would make
        // the count wrong.
        MessageCodec::encodeInto(Value(), out);
      }
    }
  }
  // Done last because the body's length is known only now. The header counts the body without
  // itself: 24 bytes in `out` give a length of 20.
  Frame::putHeader(static_cast<std::uint32_t>(out.size() - Frame::kHeaderSize), out.data());
  return out;
}

Result<AppFrameBody, std::string> AppFrame::decode(ByteView body) {
  // The decoded size is checked before decoding, so a short body that would unfold into a very
  // large value is refused first. The limit is based on the whole frame, which is why the header's
  // size is added back.
  std::size_t limit = DecodedSize::limitFor(Frame::kHeaderSize + body.size());
  if (DecodedSize::over(body, limit)) {
    return "body would take more than " + std::to_string(limit) + " bytes once decoded";
  }
  auto decoded = MessageCodec::decode(body);
  if (!decoded.ok()) return "body does not decode: " + decoded.error().describe();
  // Not const, so that the channel and byte lists below can be moved out of the decoded value
  // rather than copied.
  auto* list = decoded.value().getIf<ValueList>();
  if (list == nullptr || list->empty()) return std::string("frame is not a non-empty list");
  const auto* kind = (*list)[0].getIf<std::string>();
  if (kind == nullptr) return std::string("frame does not start with a text");
  if (*kind == "call") {
    // The length is checked before any field is read, which keeps the indexes 1 to 3 in range. The
    // count of 4 includes the kind itself.
    if (list->size() != 4) return std::string("call frame needs id, channel and message");
    auto id = Frame::messageId((*list)[1]);
    auto* channel = (*list)[2].getIf<std::string>();
    auto* message = (*list)[3].getIf<std::vector<std::uint8_t>>();
    // The id and both pointers are tested together before any is dereferenced, so one wrong field
    // refuses the frame before anything is moved.
    if (!id || channel == nullptr || message == nullptr) {
      return std::string("call frame has a field of the wrong type");
    }
    return AppFrameBody(CallFrame{*id, std::move(*channel), std::move(*message)});
  }
  if (*kind == "reply") {
    if (list->size() != 3) return std::string("reply frame needs id and reply");
    auto id = Frame::messageId((*list)[1]);
    auto* reply = (*list)[2].getIf<std::vector<std::uint8_t>>();
    if (!id || reply == nullptr) return std::string("reply frame has a field of the wrong type");
    return AppFrameBody(ReplyFrame{*id, std::move(*reply)});
  }
  if (*kind == "event") {
    auto event = decodeEvent(*list);
    if (!event.ok()) return event.error();
    return AppFrameBody(EventFrame{event.value()});
  }
  return std::string("unknown frame kind");
}

}  // namespace tvx::sim
