#pragma once

// The crash report helper library's interface, shared by the library, the crash monitor that loads it and
// the tests. Plain C: the monitor finds the three exports with dlsym, and no C++ type crosses the library's
// edge. Every export returns a 32-bit HRESULT.

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESSALY_S_OK ((int32_t)0)
#define TESSALY_E_FAIL ((int32_t)0x80004005)

// The helper's file name, in the executable's folder.
#define TESSALY_RUNTIME_EXCEPTION_HELPER_FILE "tessaly_runtime_exception_helper.so"

// What the monitor hands the library for one crash. The library reads `process`, `thread`,
// `exception_record` and `context`, and calls the two callbacks; `size` and `is_fatal` are not looked at.
// `context.uc_mcontext.fpregs` points at the record's own `context.__fpregs_mem` (the floating-point state
// as the crashing thread had it), so a copy of the record must set that pointer again.
typedef struct TessalyRuntimeExceptionInformation {
  uint32_t size;
  pid_t process;  // the crashed process
  pid_t thread;   // the crashing thread
  siginfo_t exception_record;
  ucontext_t context;
  int is_fatal;
  // Filled by the monitor; either callback may be null. `show_message` returns when the user has read the
  // message; `on_dump_closed` runs once the dump is complete and closed, before the message.
  void* callback_data;
  void (*show_message)(void* callback_data, const char* title, const char* text);
  void (*on_dump_closed)(void* callback_data);
} TessalyRuntimeExceptionInformation;

// Writes the dump, calls `on_dump_closed`, shows the message and trims the dump folder. Returns S_OK, or
// the failure's HRESULT (0x80070000 | errno). The four out-parameters are never written.
typedef int32_t (*TessalyOutOfProcessExceptionEventCallback)(void* context,
                                                             const TessalyRuntimeExceptionInformation* information,
                                                             int* ownership_claimed, char* event_name,
                                                             uint32_t* event_name_size, uint32_t* signature_count);
// Both always E_FAIL; they read no argument and write none.
typedef int32_t (*TessalyOutOfProcessExceptionEventSignatureCallback)(
    void* context, const TessalyRuntimeExceptionInformation* information, uint32_t index, char* name,
    uint32_t* name_size, char* value, uint32_t* value_size);
typedef int32_t (*TessalyOutOfProcessExceptionEventDebuggerLaunchCallback)(
    void* context, const TessalyRuntimeExceptionInformation* information, int* is_custom_debugger,
    char* debugger_launch, uint32_t* debugger_launch_size, int* is_debugger_autolaunch);

int32_t OutOfProcessExceptionEventCallback(void* context, const TessalyRuntimeExceptionInformation* information,
                                           int* ownership_claimed, char* event_name, uint32_t* event_name_size,
                                           uint32_t* signature_count);
int32_t OutOfProcessExceptionEventSignatureCallback(void* context,
                                                    const TessalyRuntimeExceptionInformation* information,
                                                    uint32_t index, char* name, uint32_t* name_size, char* value,
                                                    uint32_t* value_size);
int32_t OutOfProcessExceptionEventDebuggerLaunchCallback(void* context,
                                                         const TessalyRuntimeExceptionInformation* information,
                                                         int* is_custom_debugger, char* debugger_launch,
                                                         uint32_t* debugger_launch_size, int* is_debugger_autolaunch);

#ifdef __cplusplus
}
#endif
