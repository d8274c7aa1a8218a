/*
 * Fills in the optional settings and checks the required ones, looking only at whether a text is
 * present.
 */
#include "tunnel/tunnel_settings.h"

namespace tvx {

namespace {

void fill(TunnelSettings::Text& setting, std::string_view fallback) {
  if (!setting) setting = std::string(fallback);
}

}  // namespace

TunnelSettings TunnelSettings::withDefaults() const {
  TunnelSettings filled = *this;
  fill(filled.tlsMode, kDefaultTlsMode);
  fill(filled.dnsProtocol, kDefaultDnsProtocol);
  fill(filled.uploadSpeedLimit, kDefaultUploadSpeedLimit);
  fill(filled.downloadSpeedLimit, kDefaultDownloadSpeedLimit);
  fill(filled.ipv6Enable, kDefaultIpv6Enable);
  return filled;
}

// An empty text passes too, since each operand only tests whether the optional holds a value.
bool TunnelSettings::canStart() const {
  return app && token && uid && device && version && ip && hive && port && state;
}

}  // namespace tvx
