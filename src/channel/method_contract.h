#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tvx {

// One argument key of a channel method, as the host reads it from the call's map of texts.
struct KeyContract {
  enum class Rule {
    text,  // the text as given; absent when the key is missing or its value is null
    flag,  // true for a text of at least one character, whatever it spells; false otherwise
  };
  // What the value stands for. The host passes every value on as it was given and checks none
  // of these forms; a client may check them before it sends.
  enum class Form { any, address, port };

  std::string_view name;
  // Without it the method sends nothing on (the answer says how the call ended).
  bool required = false;
  Rule rule = Rule::text;
  Form form = Form::any;
  // A user's token or uid: never shown back, logged or written down.
  bool secret = false;
  // What the helper is sent in place of an absent value: by the method itself for an optional
  // key, or by the restore that brings a restarted helper up to date for a required one.
  // None where nothing stands in for it.
  std::optional<std::string_view> helperDefault = std::nullopt;
};

// One method of a channel: what a caller may send and what the host answers. Declared as data in
// the channel's contract header; the host's handler derives its dispatch from it, and so does any
// client (the console's parser, completion, help and warnings).
struct MethodContract {
  // The answer given when the method's time limit passes before its callee answers.
  enum class LimitAnswer {
    none,        // the method does not wait for another component
    absent,      // success without a value
    falseValue,  // success with false
    error,       // the error whose code is limitErrorCode
  };
  // The modes in which something holds: the tunnel runs in a packet tunnel or in the helper.
  enum class Modes { both, helper, packetTunnel };

  std::string_view name;
  std::span<const KeyContract> keys = {};
  // Measured from the moment the callee was called; 0 with LimitAnswer::none.
  int limitSeconds = 0;
  LimitAnswer atLimit = LimitAnswer::none;
  std::string_view limitErrorCode = {};
  // The modes in which the method waits under its limit (in the others it answers at once).
  Modes limitIn = Modes::both;
  // The code answered at once when a required key is missing; empty: answered like a call that
  // was sent (success without a value), with nothing sent on.
  std::string_view missingKeyErrorCode = {};
  // Answered with the not-implemented reply in helper mode, although the name is known.
  bool notImplementedInHelperMode = false;
  // Packet-tunnel mode: a start sends the tunnel this method's values and starts nothing (still
  // answering success) until the method has been given with every required key.
  bool neededToStart = false;

  // The key named `name`, or nullptr.
  constexpr const KeyContract* key(std::string_view keyName) const {
    for (const KeyContract& k : keys) {
      if (k.name == keyName) return &k;
    }
    return nullptr;
  }
};

}  // namespace tvx
