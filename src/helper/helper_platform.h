#pragma once

#include "platform/authorization.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/job_bless.h"
#include "platform/main_queue.h"
#include "platform/xpc_connection_factory.h"

namespace tvx {

// The ports the helper client reaches the platform through. Each is long-lived (it outlives
// every TVXXPC value that points at it); none is owned here.
struct HelperPlatform {
  MainQueue* mainQueue = nullptr;
  Console* console = nullptr;
  FileSystem* fileSystem = nullptr;
  Authorization* authorization = nullptr;
  JobBless* jobBless = nullptr;
  XpcConnectionFactory* xpc = nullptr;
};

}  // namespace tvx
