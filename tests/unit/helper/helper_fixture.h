/*
 * Gives tests a ready set of platform fakes and builds the helper client on top of them. The fakes
 * are members, so a test can prepare them before calling makeXpc and inspect them afterwards.
 */
#pragma once

#include <gtest/gtest.h>

#include "fakes/fake_authorization.h"
#include "fakes/fake_bundle.h"
#include "fakes/fake_console.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_job_bless.h"
#include "fakes/fake_xpc_connection_factory.h"
#include "fakes/manual_main_queue.h"
#include "helper/tvx_xpc.h"

namespace tvx::testing {

// The helper client on fakes, with the application's helper at version 1.0.0, build 100.
class HelperFixture : public ::testing::Test {
 protected:
  HelperFixture() {
    bundle.info["HelperCFBundleShortVersionString"] = "1.0.0";
    bundle.info["HelperCFBundleVersion"] = "100";
    bless.isLive = [this](AuthorizationRef ref) { return authorization.isLive(ref); };
  }

  // Passes the addresses of this fixture's members, so a client made from it must not be used
  // after the fixture is gone.
  HelperPlatform platform() {
    return {&queue, &console, &fileSystem, &authorization, &bless, &factory};
  }
  TVXXPC makeXpc() { return TVXXPC(bundle, platform()); }

  static constexpr const char* kInstalledPath =
      "/Library/PrivilegedHelperTools/com.tarvenix.mac.helper";

  FakeBundle bundle;
  ManualMainQueue queue;
  FakeConsole console;
  FakeFileSystem fileSystem;
  FakeAuthorization authorization;
  FakeJobBless bless;
  FakeXpcConnectionFactory factory;
};

}  // namespace tvx::testing
