// The process entry: hands control to the application machinery with the arguments unchanged.
#include "app/app_classes.h"
#include "platform/ns_application_main.h"

int main(int argc, char* argv[]) {
  tvx::registerApplicationClasses(tvx::ClassRegistry::shared());
  tvx::NSApplicationMain(argc, argv);
  return 0;
}
