#pragma once

// What the program's signal handler sends the crash monitor over their SOCK_SEQPACKET socket: one
// message per crash, answered by one acknowledgement byte once the dump is closed.

#include <signal.h>
#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstdint>
#include <type_traits>

namespace tessaly::crash_helper {

inline constexpr std::uint32_t kCrashMessageMagic = 0x54435248;  // "TCRH"
// The monitor's end of the socket, in the monitor.
inline constexpr int kMonitorSocketFd = 3;
// The monitor's file name, in the executable's folder.
inline constexpr char kMonitorFile[] = "tessaly_crash_monitor";

struct CrashMessage {
  std::uint32_t magic = kCrashMessageMagic;
  std::uint32_t has_fp_state = 0;
  pid_t pid = 0;
  pid_t tid = 0;
  siginfo_t info;
  // Its fpregs pointer is meaningless in the monitor: the FP state travels in `fp_state`.
  ucontext_t context;
  _libc_fpstate fp_state;
};
static_assert(std::is_trivially_copyable_v<CrashMessage>);

}  // namespace tessaly::crash_helper
