/*
 * Turns an error's kind into its text: a prefix followed by the payload, or a fixed text for
 * unknown.
 */
#include "helper/xpc_error.h"

namespace tvx {

std::string XPCError::description() const {
  switch (kind_) {
    case Kind::helperInstallation:
      return std::string(kInstallationPrefix) + payload_;
    case Kind::helperConnection:
      return std::string(kConnectionPrefix) + payload_;
    case Kind::unknown:
      break;
  }
  return std::string(kUnknownDescription);
}

}  // namespace tvx
