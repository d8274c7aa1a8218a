#pragma once

#include <string>
#include <string_view>

namespace tvx {

// The error of the helper client. Its description is what callers show or log.
class XPCError {
 public:
  enum class Kind { helperInstallation, helperConnection, unknown };

  static constexpr std::string_view kInstallationPrefix = "Helper installation error. ";
  static constexpr std::string_view kConnectionPrefix = "Helper connection error. ";
  static constexpr std::string_view kUnknownDescription = "Unknown error";

  static XPCError helperInstallation(std::string payload) {
    return XPCError(Kind::helperInstallation, std::move(payload));
  }
  static XPCError helperConnection(std::string payload) {
    return XPCError(Kind::helperConnection, std::move(payload));
  }
  static XPCError unknown() { return XPCError(Kind::unknown, {}); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  // "Helper installation error. " + payload, "Helper connection error. " + payload, or
  // "Unknown error".
  std::string description() const;

  friend bool operator==(const XPCError&, const XPCError&) = default;

 private:
  XPCError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

}  // namespace tvx
