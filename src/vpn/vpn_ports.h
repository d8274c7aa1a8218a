#pragma once

#include "helper/helper_platform.h"
#include "platform/bundle.h"
#include "platform/console.h"
#include "platform/dynamic_loader.h"
#include "platform/file_system.h"
#include "platform/main_queue.h"
#include "platform/network_extension.h"
#include "platform/system_log.h"
#include "tunnel/core_library.h"

namespace tvx {

// Everything the VPN bridge reaches the platform through. Every port outlives the bridge.
struct VPNPorts {
  MainQueue* mainQueue = nullptr;
  Console* console = nullptr;
  const Bundle* bundle = nullptr;
  FileSystem* fileSystem = nullptr;
  DynamicLoader* dynamicLoader = nullptr;
  NetworkExtension* networkExtension = nullptr;
  SystemLog* systemLog = nullptr;
  CoreLibrary* coreLibrary = nullptr;
  HelperPlatform helper;
};

}  // namespace tvx
