// The platform's process-wide objects for the application tests: fakes, with a helper that
// cannot be installed (the administrator cancels), so helper-mode calls fail at once.
#include "test_platform.h"

namespace tvx {

testing::TestPlatform& testing::TestPlatform::get() {
  static auto* platform = new TestPlatform;
  return *platform;
}

namespace platform {

MainQueue& mainQueue() {
  return testing::TestPlatform::get().queue;
}
Console& standardOutput() {
  return testing::TestPlatform::get().console;
}
const Bundle& mainBundle() {
  return testing::TestPlatform::get().bundle;
}
FileSystem& defaultFileManager() {
  return testing::TestPlatform::get().files;
}
DynamicLoader& dynamicLoader() {
  return testing::TestPlatform::get().loader;
}
ProcessInfo& processInfo() {
  return testing::TestPlatform::get().process;
}
NetworkExtension& networkExtension() {
  return testing::TestPlatform::get().networkExtension;
}
SystemLog& systemLog() {
  return testing::TestPlatform::get().systemLog;
}
Authorization& authorization() {
  return testing::TestPlatform::get().authorization;
}
JobBless& jobBless() {
  return testing::TestPlatform::get().jobBless;
}
XpcConnectionFactory& xpcConnections() {
  return testing::TestPlatform::get().xpc;
}
Semaphores& semaphores() {
  return testing::TestPlatform::get().semaphores;
}

}  // namespace platform
}  // namespace tvx
