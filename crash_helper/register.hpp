#pragma once

// The program's side of crash reporting: the crash monitor process and the signal handler that hands it
// a crash.

#include "core/error.hpp"

namespace tessaly::crash_helper {

// Registers the crash report helper in the program's helpers folder (tessaly_runtime_exception_helper.so;
// beside the executable in the build, core::program_folders): starts the crash monitor
// (tessaly_crash_monitor, also there) with the helper's path, lets it trace this process, installs the
// crash handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS, and gives the calling
// thread, and every thread core starts from now on, an alternate signal stack. Fails with `Io` when the
// executable's path cannot be read, with `Whatever` "Executable path unexpectedly has no parent", or with
// `Windows` carrying the errno of the socket, the spawn, the tracer grant or the handler's installation.
// Called once, on the main thread, at start-up, before other threads start; never undone.
Result<void> register_runtime_exception_module();

}  // namespace tessaly::crash_helper
