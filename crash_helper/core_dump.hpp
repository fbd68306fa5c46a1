#pragma once

// The crash dump: an ELF core file of another process, written through ptrace, that gdb reads with the
// program's executable. Like a "normal" minidump it holds each thread's registers, the crash's signal,
// the stacks and the list of mapped files, and no heap.

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

namespace tessaly::crash_helper {

struct CrashedThread {
  pid_t pid = 0;
  pid_t tid = 0;
  const siginfo_t* info = nullptr;
  // The context the signal handler received; its fpregs pointer may be null (no FP state then).
  const ucontext_t* context = nullptr;
};

// Stops every thread of `crash.pid`, writes the core to `fd` and lets the threads go again before it
// returns. 0 on success, else the errno of the failure (never 0): ESRCH when the process is gone.
// Threads that cannot be attached (EPERM) are left out; the crashing thread's registers come from its
// received context either way.
int write_core_dump(int fd, const CrashedThread& crash);

}  // namespace tessaly::crash_helper
