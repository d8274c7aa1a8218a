#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tvx {

// An error reported by the platform: a domain, a code and, when the platform gave one, a
// description. Passed on unchanged by the host; compared by value.
class SystemError {
 public:
  SystemError(std::string domain, std::int64_t code,
              std::optional<std::string> description = std::nullopt)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }

  // The description the platform gave, or the standard one built from domain and code:
  // "The operation could not be completed. (<domain> error <code>.)".
  std::string standardDescription() const {
    if (description_) return *description_;
    return "The operation could not be completed. (" + domain_ + " error " + std::to_string(code_) +
           ".)";
  }

  bool operator==(const SystemError&) const = default;

 private:
  std::string domain_;
  std::int64_t code_;
  std::optional<std::string> description_;
};

}  // namespace tvx
