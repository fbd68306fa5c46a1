// The crash report helper library: loaded by the crash monitor, never by the program. For one crash it
// writes the dump into the user's crash-dump folder, tells the user where it lies and keeps the two newest
// dumps. It keeps no state between calls and never claims the crash.

#include "crash_helper/runtime_exception_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "crash_helper/core_dump.hpp"
#include "crash_helper/dump_folder.hpp"

#define TESSALY_HELPER_EXPORT extern "C" __attribute__((visibility("default")))

namespace tessaly::crash_helper {
namespace {

constexpr char kTitle[] = "Tessaly - Crash Report";
constexpr char kText[] =
    "Tessaly has encountered an unhandled exception.\n\nPlease contact the developers and provide them with the "
    "crash dump at the following path to get assistance:\n";

// HRESULT_FROM_WIN32's rule, applied to an errno.
std::int32_t hresult_from_errno(int error) {
  if (error <= 0) return error;
  return static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

// Writes "<name>.partial" and renames it over the dump's name once complete, so a failed dump neither
// truncates an older dump of the same name nor leaves a broken file to be counted among the two kept.
// 0 or the errno of the failure; on failure nothing of it stays on disk.
int write_dump_file(const std::filesystem::path& path, const TessalyRuntimeExceptionInformation& information) {
  const std::filesystem::path partial = path.string() + ".partial";
  (void)::unlink(partial.c_str());  // a leftover of an earlier failure: created anew below
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  const CrashedThread crash{information.process, information.thread, &information.exception_record,
                            &information.context};
  int error = write_core_dump(fd, crash);
  (void)::close(fd);  // its failure is ignored, as the dump was written
  if (error == 0 && ::rename(partial.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) (void)::unlink(partial.c_str());
  return error;
}

std::int32_t report_crash(const TessalyRuntimeExceptionInformation& information) {
  const auto folder = dump_folder();
  if (!folder) return hresult_from_errno(ENOENT);
  create_folder(*folder);
  const std::string name = dump_file_name(information.process);
  const auto path = *folder / name;
  if (const int error = write_dump_file(path, information)) return hresult_from_errno(error);
  if (information.on_dump_closed != nullptr) information.on_dump_closed(information.callback_data);
  if (information.show_message != nullptr) {
    const std::string text = kText + valid_utf8(path.string());
    information.show_message(information.callback_data, kTitle, text.c_str());
  }
  trim_dump_folder(*folder, name);
  return TESSALY_S_OK;
}

}  // namespace
}  // namespace tessaly::crash_helper

TESSALY_HELPER_EXPORT int32_t OutOfProcessExceptionEventCallback(void*,
                                                                 const TessalyRuntimeExceptionInformation* information,
                                                                 int*, char*, uint32_t*, uint32_t*) {
  if (information == nullptr) return TESSALY_S_OK;
  try {
    return tessaly::crash_helper::report_crash(*information);
  } catch (const std::bad_alloc&) {
    return tessaly::crash_helper::hresult_from_errno(ENOMEM);
  } catch (...) {
    return TESSALY_E_FAIL;  // nothing may cross the library's C edge
  }
}

TESSALY_HELPER_EXPORT int32_t OutOfProcessExceptionEventSignatureCallback(void*,
                                                                          const TessalyRuntimeExceptionInformation*,
                                                                          uint32_t, char*, uint32_t*, char*,
                                                                          uint32_t*) {
  return TESSALY_E_FAIL;
}

TESSALY_HELPER_EXPORT int32_t OutOfProcessExceptionEventDebuggerLaunchCallback(
    void*, const TessalyRuntimeExceptionInformation*, int*, char*, uint32_t*, int*) {
  return TESSALY_E_FAIL;
}
