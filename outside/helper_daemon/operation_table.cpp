/*
 * Holds the fixed table of operations and the two checks made against it: findOperation picks a
 * row by name, and argumentsMatch compares a request's arguments with that row's letters. The
 * table is constant and static, so a returned row stays valid for the whole run.
 */
#include "operation_table.h"

#include <array>

namespace tvx::daemon {

namespace {

// The trailing completion or reply part of a name has no letter: "access:completion:" takes the
// single argument "t". The array size must follow the number of rows, since a spare element would
// be a row with an empty name.
constexpr std::array<OperationShape, 12> kOperations = {{
    {Operation::exitHelper, "exitHelper", "", "", false},
    {Operation::getVersion, "getVersionWithCompletion:", "", "", true},
    {Operation::access, "access:completion:", "t", "", true},
    {Operation::tunnelInit,
     "tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
     "tttttt", "", true},
    {Operation::getTunnelVersion, "getTunnelVersion:completion:", "t", "", true},
    {Operation::iosOn, "iosOn:tlsMode:dnsMode:useProxy:completion:", "tttb", "", true},
    {Operation::iosOff, "iosOff:completion:", "t", "", true},
    {Operation::setHive,
     "setHive:ip:port:hive:dnsProtocol:uploadSpeedLimit:downloadSpeedLimit:ipv6Enable:"
     "completion:",
     "tttttttt", "", true},
    // path, app, uid, token, device, version
    {Operation::setToken, "setToken:app:uid:token:device:version:completion:", "tttttt", "..ss",
     true},
    {Operation::setForce, "setForce:state:completion:", "tt", "", true},
    {Operation::setRule, "setRule:rules:completion:", "tt", "", true},
    {Operation::inAppUpdate, "inAppUpdateWithPath:processID:reply:", "ti", "", true},
}};

}  // namespace

// The whole name must match, colons included: "access" alone finds nothing.
const OperationShape* findOperation(std::string_view name) {
  for (const OperationShape& shape : kOperations) {
    if (shape.name == name) return &shape;
  }
  return nullptr;
}

bool argumentsMatch(const OperationShape& shape, const ValueList& arguments) {
  // Equal lengths keep the index below within both sequences, and a row with no letters accepts
  // only an empty list.
  if (arguments.size() != shape.arguments.size()) return false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    switch (shape.arguments[i]) {
      case 't':
        if (!arguments[i].is<std::string>()) return false;
        break;
      case 'b':
        if (!arguments[i].is<bool>()) return false;
        break;
      case 'i':
        if (!arguments[i].is<std::int32_t>()) return false;
        break;
      // A letter without a case here makes its row refuse every request.
      default:
        return false;
    }
  }
  return true;
}

}  // namespace tvx::daemon
