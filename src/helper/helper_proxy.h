#pragma once

#include <memory>
#include <string_view>

#include "channel/message_codec.h"
#include "channel/value.h"
#include "helper/tvx_helper_protocol.h"
#include "platform/xpc_remote_object.h"

namespace tvx {

// The typed proxy of the helper daemon over an Xpc remote object. Each call encodes
// [operation, arguments...] with the message codec; each reply arrives, once at most, as the
// encoded list of its values, is checked against the operation's reply shape and runs the
// completion. A reply of the wrong shape runs `errorHandler` (the one the remote object was
// made with) instead. Keeps the remote object, and so its connection, alive. Any thread.
class HelperProxy : public TVXHelperProtocol {
 public:
  static constexpr std::string_view kInvalidReplyDescription =
      "The helper's reply does not match the operation.";

  HelperProxy(std::shared_ptr<XpcRemoteObject> remote, XpcErrorHandler errorHandler);

  void exitHelper() override;
  void getVersionWithCompletion(VersionReply completion) override;
  void access(const std::string& path, AccessReply completion) override;
  void tunnelInit(const std::string& path, const std::string& deviceApp,
                  const std::string& deviceName, const std::string& deviceBrand,
                  const std::string& deviceModel, const std::string& deviceOsVersion,
                  Done completion) override;
  void getTunnelVersion(const std::string& path, TextReply completion) override;
  void iosOn(const std::string& path, const std::string& tlsMode, const std::string& dnsMode,
             bool useProxy, Done completion) override;
  void iosOff(const std::string& path, Done completion) override;
  void setHive(const std::string& path, const std::string& ip, const std::string& port,
               const std::string& hive, const std::string& dnsProtocol,
               const std::string& uploadSpeedLimit, const std::string& downloadSpeedLimit,
               const std::string& ipv6Enable, Done completion) override;
  void setToken(const std::string& path, const std::string& app, const std::string& uid,
                const std::string& token, const std::string& device, const std::string& version,
                Done completion) override;
  void setForce(const std::string& path, const std::string& state, Done completion) override;
  void setRule(const std::string& path, const std::string& rules, Done completion) override;
  void inAppUpdateWithPath(const std::string& installerPath, std::int32_t processID,
                           UpdateReply reply) override;

 private:
  // Sends `encoded`, the encoded list [operation, arguments...]. `onReply` (callable once as
  // bool(const ValueList&), or null for a message without reply) decodes the reply's values,
  // runs the completion and returns true, or returns false when they do not have the expected
  // shape. Defined and used in the .cpp only.
  template <typename Decoder>
  void send(Bytes encoded, Decoder onReply);
  void sendDone(Bytes encoded, Done completion);

  std::shared_ptr<XpcRemoteObject> remote_;
  // Shared by every reply handler rather than copied into each.
  std::shared_ptr<const XpcErrorHandler> errorHandler_;
};

}  // namespace tvx
