#pragma once

#include "platform/ns_application_delegate.h"

namespace tvx {

// The UI engine's application delegate base. It answers nothing of its own: an application
// delegate derives from it and overrides the callbacks it needs.
class EngineAppDelegate : public NSApplicationDelegate {};

}  // namespace tvx
