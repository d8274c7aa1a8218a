#pragma once

#include <string_view>

#include "channel/value.h"

namespace tvx::daemon {

enum class Operation {
  exitHelper,
  getVersion,
  access,
  tunnelInit,
  getTunnelVersion,
  iosOn,
  iosOff,
  setHive,
  setToken,
  setForce,
  setRule,
  inAppUpdate,
};

// One operation of the helper interface as it travels on the socket.
struct OperationShape {
  Operation operation;
  std::string_view name;       // the full operation name, colons included
  std::string_view arguments;  // one letter per argument: t text, b boolean, i 32-bit integer
  std::string_view secrets;    // 's' where an argument is never written to the journal
  bool hasReply;
};

// The operation named `name`, or nullptr.
const OperationShape* findOperation(std::string_view name);

// Whether `arguments` are exactly what `shape` takes.
bool argumentsMatch(const OperationShape& shape, const ValueList& arguments);

}  // namespace tvx::daemon
