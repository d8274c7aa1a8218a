#include "ui_console/reply_text.h"

#include <cstdio>
#include <variant>

#include "channel/method_codec.h"

namespace tvx::ui {

namespace {

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <typename T>
std::string numbers(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += describeValue(Value(list[i]));
  }
  return out + "]";
}

}  // namespace

std::string describeValue(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          char text[32];
          std::snprintf(text, sizeof(text), "%g", v);
          return text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quote(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          std::string text = "<";
          text += std::to_string(v.size());
          text += " bytes>";
          return text;
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          std::vector<double> wide(v.begin(), v.end());
          return numbers(wide);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          std::string out = "[";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ", ";
            out += describeValue(v[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          std::string out = "{";
          bool first = true;
          for (const auto& [key, item] : v.entries()) {
            if (!first) out += ", ";
            first = false;
            out += describeValue(key);
            out += ": ";
            out += describeValue(item);
          }
          return out + "}";
        } else {
          return numbers(v);
        }
      },
      value.variant());
}

std::string describeReply(const Bytes& reply) {
  auto decoded = MethodCodec::decodeReply(reply);
  if (!decoded.ok()) {
    std::string text = "unreadable reply (";
    text += std::to_string(reply.size());
    text += " bytes): ";
    text += decoded.error().describe();
    return text;
  }
  const MethodReply& answer = decoded.value();
  if (const auto* success = std::get_if<SuccessReply>(&answer)) {
    if (!success->value) return "ok";
    std::string text = "ok: ";
    text += describeValue(*success->value);
    return text;
  }
  if (const auto* error = std::get_if<ChannelError>(&answer)) {
    std::string text = "error " + error->code;
    if (error->message) text += ": " + *error->message;
    if (error->details) text += " (details: " + describeValue(*error->details) + ")";
    return text;
  }
  return "not implemented";
}

std::string secondsText(std::chrono::milliseconds elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(elapsed.count()) / 1000.0);
  return text;
}

bool answeredByTimeLimit(const MethodInfo* info, const std::string& described,
                         std::chrono::milliseconds elapsed) {
  if (info == nullptr || info->timeLimit.count() == 0 || elapsed < info->timeLimit) return false;
  std::string expected = info->limitAnswer;
  return expected.rfind("error ", 0) == 0
             ? described == expected || described.rfind(expected + ":", 0) == 0
             : described == expected;
}

std::string timingNote(const MethodInfo* info, const std::string& described,
                       std::chrono::milliseconds elapsed, TunnelMode mode) {
  using std::chrono::seconds;
  if (elapsed < seconds(1)) return "";
  std::string after = " (after " + secondsText(elapsed);
  if (!answeredByTimeLimit(info, described, elapsed)) return after + ")";
  std::string method = info->method;
  // Packet-tunnel mode answers "init" at once: a slow one there was not the limit.
  if (method == "init" && mode == TunnelMode::packetTunnel) return after + ")";

  std::string callee;
  if (info->channel == std::string(kUpdateChannel) || mode == TunnelMode::helper) {
    callee = "the helper did not reply";
  } else if (method == "get_status" || mode == TunnelMode::packetTunnel) {
    callee = "the network extension did not reply";
  } else {
    callee = "neither the helper nor the network extension replied";
  }
  if (method == "get_status") callee += ", so false says nothing of the tunnel";
  return after + ": the time limit answered; " + callee + ")";
}

}  // namespace tvx::ui
