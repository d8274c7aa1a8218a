#pragma once

#include "fakes/fake_authorization.h"
#include "fakes/fake_bundle.h"
#include "fakes/fake_console.h"
#include "fakes/fake_dynamic_loader.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_job_bless.h"
#include "fakes/fake_network_extension.h"
#include "fakes/fake_semaphore.h"
#include "fakes/fake_system_log.h"
#include "fakes/fake_xpc_connection_factory.h"
#include "fakes/manual_main_queue.h"
#include "platform/platform.h"

namespace tvx::testing {

// What the platform accessors of this test program hand out. Helper mode (no packet-tunnel
// extension in the bundle), and the helper cannot be installed.
struct TestPlatform {
  static TestPlatform& get();

  TestPlatform() { authorization.rightsStatus = errAuthorizationCanceled; }

  ManualMainQueue queue;
  FakeConsole console;
  FakeBundle bundle;
  FakeFileSystem files;
  FakeDynamicLoader loader;
  FakeProcessInfo process;
  FakeNetworkExtension networkExtension{queue};
  FakeSystemLog systemLog;
  FakeAuthorization authorization;
  FakeJobBless jobBless;
  FakeXpcConnectionFactory xpc;
  FakeSemaphores semaphores;
};

}  // namespace tvx::testing
