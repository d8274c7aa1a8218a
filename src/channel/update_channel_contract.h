#pragma once

#include <array>
#include <string_view>

#include "channel/method_contract.h"

// The contract of the channel "com.tarvenix.app/inAppUpdate": one method, which has the helper
// run a downloaded installer, its key, its time limit and its error answers (code and message).
// The update handler takes its constants from here, and a client its parser, completion, help
// and warnings. Standard types and compile-time data only.
namespace tvx::update_channel {

inline constexpr std::string_view kName = "com.tarvenix.app/inAppUpdate";

// An error answer: its code and message.
struct ErrorAnswer {
  std::string_view code;
  std::string_view message;
};

// The arguments are not a map of texts holding the installer's path.
inline constexpr ErrorAnswer kInvalidArgument{"INVALID_ARGUMENT", "Invalid arguments"};
// No helper proxy could be had; the message is the helper client's description of the failure.
inline constexpr std::string_view kConnectionError = "XPC_CONNECTION_ERROR";
// The helper answered with an error; the details hold its description.
inline constexpr ErrorAnswer kInstallFailed{"INSTALL_FAILED", "Installer failed"};
// The helper had not answered when the time limit passed.
inline constexpr ErrorAnswer kTimeout{"TIMEOUT", "Installer operation timed out"};

inline constexpr int kLimitSeconds = 40;

namespace keys {
// The installer's path, sent to the helper unchanged.
inline constexpr KeyContract kInAppUpdate[] = {{.name = "installerPath", .required = true}};
}  // namespace keys

// In both modes the update goes through the helper.
inline constexpr MethodContract kInAppUpdate{
    .name = "inAppUpdate",
    .keys = keys::kInAppUpdate,
    .limitSeconds = kLimitSeconds,
    .atLimit = MethodContract::LimitAnswer::error,
    .limitErrorCode = kTimeout.code,
    .missingKeyErrorCode = kInvalidArgument.code,
};

// Every method; any other name gets the not-implemented reply.
inline constexpr std::array<const MethodContract*, 1> kMethods = {&kInAppUpdate};

}  // namespace tvx::update_channel
