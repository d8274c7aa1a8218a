#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper_operations.h"
#include "helper/tvx_helper_protocol.h"

namespace tvx::testing {

// A helper proxy that keeps every call with its completion, for the test to answer (or not).
// Thread-safe.
class FakeHelper : public TVXHelperProtocol {
 public:
  struct Call {
    std::string operation;           // the full operation name
    std::vector<std::string> texts;  // the text arguments in order
    std::optional<bool> useProxy;
    std::optional<std::int32_t> processID;
    Done done;
    VersionReply version;
    AccessReply access;
    TextReply text;
    UpdateReply update;
  };

  void exitHelper() override { add(make(HelperOperations::exitHelper, {})); }
  void getVersionWithCompletion(VersionReply completion) override {
    Call c = make(HelperOperations::getVersion, {});
    c.version = std::move(completion);
    add(std::move(c));
  }
  void access(const std::string& path, AccessReply completion) override {
    Call c = make(HelperOperations::access, {path});
    c.access = std::move(completion);
    add(std::move(c));
  }
  void tunnelInit(const std::string& path, const std::string& deviceApp,
                  const std::string& deviceName, const std::string& deviceBrand,
                  const std::string& deviceModel, const std::string& deviceOsVersion,
                  Done completion) override {
    addDone(HelperOperations::tunnelInit,
            {path, deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion},
            std::move(completion));
  }
  void getTunnelVersion(const std::string& path, TextReply completion) override {
    Call c = make(HelperOperations::getTunnelVersion, {path});
    c.text = std::move(completion);
    add(std::move(c));
  }
  void iosOn(const std::string& path, const std::string& tlsMode, const std::string& dnsMode,
             bool useProxy, Done completion) override {
    Call c = make(HelperOperations::iosOn, {path, tlsMode, dnsMode});
    c.useProxy = useProxy;
    c.done = std::move(completion);
    add(std::move(c));
  }
  void iosOff(const std::string& path, Done completion) override {
    addDone(HelperOperations::iosOff, {path}, std::move(completion));
  }
  void setHive(const std::string& path, const std::string& ip, const std::string& port,
               const std::string& hive, const std::string& dnsProtocol,
               const std::string& uploadSpeedLimit, const std::string& downloadSpeedLimit,
               const std::string& ipv6Enable, Done completion) override {
    addDone(HelperOperations::setHive,
            {path, ip, port, hive, dnsProtocol, uploadSpeedLimit, downloadSpeedLimit, ipv6Enable},
            std::move(completion));
  }
  void setToken(const std::string& path, const std::string& app, const std::string& uid,
                const std::string& token, const std::string& device, const std::string& version,
                Done completion) override {
    addDone(HelperOperations::setToken, {path, app, uid, token, device, version},
            std::move(completion));
  }
  void setForce(const std::string& path, const std::string& state, Done completion) override {
    addDone(HelperOperations::setForce, {path, state}, std::move(completion));
  }
  void setRule(const std::string& path, const std::string& rules, Done completion) override {
    addDone(HelperOperations::setRule, {path, rules}, std::move(completion));
  }
  void inAppUpdateWithPath(const std::string& installerPath, std::int32_t processID,
                           UpdateReply reply) override {
    Call c = make(HelperOperations::inAppUpdate, {installerPath});
    c.processID = processID;
    c.update = std::move(reply);
    add(std::move(c));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  Call call(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return calls_.at(i);
  }
  // Drops every kept call with its completion, which may hold this helper (a reply that
  // restores through the same proxy), so that the helper can go away.
  void forget() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Call& c : calls_) names.push_back(c.operation);
    return names;
  }

 private:
  static Call make(std::string_view operation, std::vector<std::string> texts) {
    Call c;
    c.operation = std::string(operation);
    c.texts = std::move(texts);
    return c;
  }
  void add(Call c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  void addDone(std::string_view operation, std::vector<std::string> texts, Done completion) {
    Call c = make(operation, std::move(texts));
    c.done = std::move(completion);
    add(std::move(c));
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace tvx::testing
