#pragma once

#include "platform/authorization.h"
#include "platform/bundle.h"
#include "platform/console.h"
#include "platform/dynamic_loader.h"
#include "platform/file_system.h"
#include "platform/job_bless.h"
#include "platform/main_queue.h"
#include "platform/network_extension.h"
#include "platform/process_info.h"
#include "platform/semaphore.h"
#include "platform/system_log.h"
#include "platform/xpc_connection_factory.h"

// The platform's process-wide objects, as the host reaches them by name (the main bundle, the
// default file manager, the main queue, ...). Declared here, defined by the platform at link
// time. Each is valid from the start of the process to its end; any thread.
namespace tvx::platform {

MainQueue& mainQueue();
Console& standardOutput();
const Bundle& mainBundle();
FileSystem& defaultFileManager();
DynamicLoader& dynamicLoader();
ProcessInfo& processInfo();
NetworkExtension& networkExtension();
SystemLog& systemLog();
Authorization& authorization();
JobBless& jobBless();
XpcConnectionFactory& xpcConnections();
Semaphores& semaphores();

}  // namespace tvx::platform
