#pragma once

namespace tvx {

// The application machinery's entry: creates the principal class named by the main bundle's
// information dictionary, loads the main interface file it names (which creates the delegate
// and the windows), and runs the main queue until the application terminates. Does not return:
// termination exits the process. Defined by the platform library the application links with.
// Main thread; once per process. `argv` is the process's own argument vector, unchanged.
int NSApplicationMain(int argc, char* argv[]);

}  // namespace tvx
