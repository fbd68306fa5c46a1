#pragma once

// The crash signal handler. Async-signal-safe only: it runs on whichever thread crashed, on its alternate
// stack, with the process in an unknown state.

#include <signal.h>

namespace tessaly::crash_helper {

// The program's end of the monitor's socket; -1 (the start) means no monitor: crashes are raised again
// at once.
void set_monitor_socket(int fd);

// The first crashing thread sends the monitor one message and waits for its acknowledgement (or the
// socket's close) at most 60 s; crashing threads after it wait for the process to end. Then the signal's
// default action is restored and the signal raised again, so the program still ends by its own signal.
void crash_signal_handler(int signal, siginfo_t* info, void* context);

}  // namespace tessaly::crash_helper
