// Prints the default system root that the app and the console pick (see SystemRootLayout), for
// the scripts.
//
//   tarvenix-system-root

#include <cstdio>
#include <string>

#include "common/system_root_layout.h"

int main() {
  std::string root = tvx::common::SystemRootLayout::defaultRoot().string();
  std::printf("%s\n", root.c_str());
  return 0;
}
