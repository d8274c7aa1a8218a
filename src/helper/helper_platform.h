#pragma once

#include "platform/authorization.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/job_bless.h"
#include "platform/main_queue.h"
#include "platform/xpc_connection_factory.h"

namespace tvx {

class InstallationGate;

// The ports the helper client reaches the platform through. Each is long-lived (it outlives
// every TVXXPC value that points at it); none is owned here.
struct HelperPlatform {
  MainQueue* mainQueue = nullptr;
  Console* console = nullptr;
  FileSystem* fileSystem = nullptr;
  Authorization* authorization = nullptr;
  JobBless* jobBless = nullptr;
  XpcConnectionFactory* xpc = nullptr;
  // The process's one gate of installations; none: installations are not serialised (tests
  // that install from one thread only).
  InstallationGate* installations = nullptr;
};

// The helper client's ports of this process: the platform's objects and the one installation
// gate of the process. Defined by the program that binds the host to its platform (the app:
// helper_platform_shared.cpp, library tvx_helper_shared). Any thread.
HelperPlatform processHelperPlatform();

}  // namespace tvx
