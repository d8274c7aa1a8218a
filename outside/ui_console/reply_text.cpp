/*
 * Turns replies and their timing into text for a person. describeReply decodes the bytes and hands
 * a success value or error details to describeValue, which calls itself for the items of lists and
 * maps. timingNote takes a reply that is already decoded and asks answeredByTimeLimit whether the
 * method's contract accounts for the delay, before it names who stayed silent. No state is kept
 * between calls.
 */
#include "ui_console/reply_text.h"

#include <cstdio>
#include <variant>

#include "channel/method_codec.h"
#include "channel/update_channel_contract.h"

namespace tvx::ui {

namespace {

// Escapes quotes, backslashes and control characters, so a tab becomes \x09 and a newline cannot
// break the shown line. The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8
// letters, are not taken for values below 0x20 and pass through unchanged.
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

// Wraps each element in a Value, so a number in a typed list reads exactly as it does alone.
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
          // %g keeps six significant digits: 0.5 reads "0.5", and 1234567.0 reads "1.23457e+06".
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
          // Widened to double so that each element is shown by the double branch above.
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
          // The alternatives not named above are typed lists, which numbers() takes as vectors.
          return numbers(v);
        }
      },
      value.variant());
}

std::string describeReply(const Bytes& reply) {
  auto decoded = MethodCodec::decodeReply(reply);
  // Bytes that do not decode still give a line, with their size and the decoder's reason, so a
  // caller needs no error path.
  if (!decoded.ok()) {
    std::string text = "unreadable reply (";
    text += std::to_string(reply.size());
    text += " bytes): ";
    text += decoded.error().describe();
    return text;
  }
  const MethodReply& answer = decoded.value();
  if (const auto* success = std::get_if<SuccessReply>(&answer)) {
    // An absent value is not the same as a null one, which would read "ok: null".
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

std::string cutForShowing(const std::string& line, std::size_t most) {
  if (line.size() <= most) return line;
  // With the default limit, a line of 5000 bytes keeps its first 4096 and ends in "... (904 more
  // bytes)".
  return line.substr(0, most) + " ... (" + std::to_string(line.size() - most) + " more bytes)";
}

std::string secondsText(std::chrono::milliseconds elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(elapsed.count()) / 1000.0);
  return text;
}

bool answeredByTimeLimit(const ChannelMethod* method, const MethodReply& reply,
                         std::chrono::milliseconds elapsed, TunnelMode mode) {
  if (method == nullptr) return false;
  const MethodContract& contract = *method->contract;
  // Reaching the limit exactly counts: for a limit of 5 seconds, 4999 ms is too early and 5000 ms
  // goes on to the checks below.
  if (contract.atLimit == MethodContract::LimitAnswer::none ||
      elapsed < std::chrono::seconds(contract.limitSeconds)) {
    return false;
  }
  // A mode in which the method does not wait answers at once: a slow answer there was not the
  // limit's.
  if ((contract.limitIn == MethodContract::Modes::helper && mode == TunnelMode::packetTunnel) ||
      (contract.limitIn == MethodContract::Modes::packetTunnel && mode == TunnelMode::helper)) {
    return false;
  }
  const auto* success = std::get_if<SuccessReply>(&reply);
  switch (contract.atLimit) {
    case MethodContract::LimitAnswer::absent:
      return success != nullptr && !success->value;
    case MethodContract::LimitAnswer::falseValue:
      // The type is tested before the value is read: a success that holds something other than a
      // bool gives a null pointer here and does not count.
      return success != nullptr && success->value && success->value->getIf<bool>() != nullptr &&
             !*success->value->getIf<bool>();
    case MethodContract::LimitAnswer::error: {
      const auto* error = std::get_if<ChannelError>(&reply);
      return error != nullptr && error->code == contract.limitErrorCode;
    }
    case MethodContract::LimitAnswer::none:
      // Already returned above; the case keeps the switch complete.
      break;
  }
  return false;
}

std::string timingNote(const ChannelMethod* method, const MethodReply& reply,
                       std::chrono::milliseconds elapsed, TunnelMode mode) {
  if (elapsed < std::chrono::seconds(1)) return "";
  std::string after = " (after " + secondsText(elapsed);
  // This also covers a null method, for which answeredByTimeLimit returns false, so the code below
  // may dereference it.
  if (!answeredByTimeLimit(method, reply, elapsed, mode)) return after + ")";
  const MethodContract& contract = *method->contract;
  std::string callee;
  // The update channel names the helper in every mode. For other channels the known mode decides;
  // when it is unknown, a method that waits only in packet-tunnel mode still points to the network
  // extension, and the rest name both.
  if (method->channel == update_channel::kName || mode == TunnelMode::helper) {
    callee = "the helper did not reply";
  } else if (contract.limitIn == MethodContract::Modes::packetTunnel ||
             mode == TunnelMode::packetTunnel) {
    callee = "the network extension did not reply";
  } else {
    callee = "neither the helper nor the network extension replied";
  }
  if (contract.atLimit == MethodContract::LimitAnswer::falseValue) {
    // This false comes from the limit running out, so it must not be read as an answer about the
    // tunnel's state.
    callee += ", so false says nothing of the tunnel";
  }
  return after + ": the time limit answered; " + callee + ")";
}

}  // namespace tvx::ui
