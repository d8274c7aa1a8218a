#pragma once

// The plain C entries of the core tunnel library (core.dylib), linked at load time. All texts
// are NUL-terminated UTF-8. Arguments are valid only during the call; the library owns every
// result, which stays valid at least until the calling thread's next call into the library. The
// caller never frees a result.
extern "C" {
void TunnelInit(const char* deviceApp, const char* deviceName, const char* deviceBrand,
                const char* deviceModel, const char* deviceOsVersion);
const char* TunnelProperty(const char* name);
const char* TunnelVersion(void);
}
