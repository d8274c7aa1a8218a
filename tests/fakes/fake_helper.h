#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
 private:
  // The completion of one call, kept until it runs or is dropped; shared by the copies of the
  // call.
  struct Kept {
    virtual ~Kept() = default;
    virtual void drop() = 0;
  };
  template <typename... Args>
  struct KeptCompletion : Kept {
    std::mutex mutex;
    OnceCallback<void(Args...)> completion;

    // Takes the completion out, so that it runs at most once, outside the lock.
    OnceCallback<void(Args...)> take() {
      std::lock_guard lock(mutex);
      return std::move(completion);
    }
    void drop() override { take(); }
  };

 public:
  // What was sent, and the call's reply: each reply member is set when the operation has that
  // kind of reply, and runs the kept completion the first time it is called (later calls, from
  // this copy or another, do nothing).
  struct Call {
    std::string operation;           // the full operation name
    std::vector<std::string> texts;  // the text arguments in order
    std::optional<bool> useProxy;
    std::optional<std::int32_t> processID;
    std::function<void()> done;
    std::function<void(std::optional<std::string>, std::optional<std::string>)> version;
    std::function<void(bool, std::optional<std::string>, std::optional<std::string>)> access;
    std::function<void(std::string)> text;
    std::function<void(std::optional<std::string>)> update;
  };

  void exitHelper() override { add(make(helper_operations::ExitHelper::selector, {})); }
  void getVersionWithCompletion(VersionReply completion) override {
    Call c = make(helper_operations::GetVersionWithCompletion::selector, {});
    c.version = keep(std::move(completion));
    add(std::move(c));
  }
  void access(const std::string& path, AccessReply completion) override {
    Call c = make(helper_operations::Access::selector, {path});
    c.access = keep(std::move(completion));
    add(std::move(c));
  }
  void tunnelInit(const std::string& path, const std::string& deviceApp,
                  const std::string& deviceName, const std::string& deviceBrand,
                  const std::string& deviceModel, const std::string& deviceOsVersion,
                  Done completion) override {
    addDone(make(helper_operations::TunnelInit::selector,
                 {path, deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion}),
            std::move(completion));
  }
  void getTunnelVersion(const std::string& path, TextReply completion) override {
    Call c = make(helper_operations::GetTunnelVersion::selector, {path});
    c.text = keep(std::move(completion));
    add(std::move(c));
  }
  void iosOn(const std::string& path, const std::string& tlsMode, const std::string& dnsMode,
             bool useProxy, Done completion) override {
    Call c = make(helper_operations::IosOn::selector, {path, tlsMode, dnsMode});
    c.useProxy = useProxy;
    addDone(std::move(c), std::move(completion));
  }
  void iosOff(const std::string& path, Done completion) override {
    addDone(make(helper_operations::IosOff::selector, {path}), std::move(completion));
  }
  void setHive(const std::string& path, const std::string& ip, const std::string& port,
               const std::string& hive, const std::string& dnsProtocol,
               const std::string& uploadSpeedLimit, const std::string& downloadSpeedLimit,
               const std::string& ipv6Enable, Done completion) override {
    addDone(
        make(helper_operations::SetHive::selector,
             {path, ip, port, hive, dnsProtocol, uploadSpeedLimit, downloadSpeedLimit, ipv6Enable}),
        std::move(completion));
  }
  void setToken(const std::string& path, const std::string& app, const std::string& uid,
                const std::string& token, const std::string& device, const std::string& version,
                Done completion) override {
    addDone(make(helper_operations::SetToken::selector, {path, app, uid, token, device, version}),
            std::move(completion));
  }
  void setForce(const std::string& path, const std::string& state, Done completion) override {
    addDone(make(helper_operations::SetForce::selector, {path, state}), std::move(completion));
  }
  void setRule(const std::string& path, const std::string& rules, Done completion) override {
    addDone(make(helper_operations::SetRule::selector, {path, rules}), std::move(completion));
  }
  void inAppUpdateWithPath(const std::string& installerPath, std::int32_t processID,
                           UpdateReply reply) override {
    Call c = make(helper_operations::InAppUpdateWithPath::selector, {installerPath});
    c.processID = processID;
    c.update = keep(std::move(reply));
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
    std::vector<std::shared_ptr<Kept>> dropped;
    {
      std::lock_guard lock(mutex_);
      calls_.clear();
      dropped.swap(kept_);
    }
    for (auto& k : dropped) k->drop();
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
  void addDone(Call c, Done completion) {
    c.done = keep(std::move(completion));
    add(std::move(c));
  }
  // Keeps `completion` until forget() and gives the call's reply, which runs it the first time.
  template <typename... Args>
  std::function<void(Args...)> keep(OnceCallback<void(Args...)> completion) {
    auto kept = std::make_shared<KeptCompletion<Args...>>();
    kept->completion = std::move(completion);
    {
      std::lock_guard lock(mutex_);
      kept_.push_back(kept);
    }
    return [kept](Args... args) {
      if (auto r = kept->take()) std::move(r).run(std::move(args)...);
    };
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::shared_ptr<Kept>> kept_;
};

}  // namespace tvx::testing
