// tessaly_crash_monitor: started by the program at start-up with the crash report helper's path and one
// end of a socket on fd 3. It loads the helper, then waits; for each crash message it hands the crash to
// the helper's OutOfProcessExceptionEventCallback, which writes the dump while the crashed program waits in
// its signal handler. It ends when the socket closes, that is when the program has ended, however it ended:
// then it gives the windows the program hid from a compositing manager their opacity back, which a program
// that crashed or was killed could not do itself.

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "crash_helper/crash_message.hpp"
#include "crash_helper/runtime_exception_helper.h"
#include "platform/cloak_record.hpp"

namespace tessaly::crash_helper {
namespace {

struct Crash {
  int socket = -1;
  bool acknowledged = false;
};

// The crashed program waits for this byte (or the socket's close) before it ends by its signal.
void acknowledge(void* data) {
  auto* crash = static_cast<Crash*>(data);
  if (crash->acknowledged) return;
  crash->acknowledged = true;
  const char byte = 1;
  (void)::send(crash->socket, &byte, 1, MSG_NOSIGNAL);  // a program that is gone needs no answer
}

// An error box with one OK button and no owner; with TESSALY_TEST_MESSAGE_BOX_FILE set, the title and
// text are appended to that file instead (a line with the title, the text, an empty line), as the
// program's own message boxes do for tests.
void show_message(void*, const char* title, const char* text) {
  if (const char* file = std::getenv("TESSALY_TEST_MESSAGE_BOX_FILE"); file != nullptr && *file != '\0') {
    std::ofstream(file, std::ios::app) << title << '\n' << text << "\n\n";
    return;
  }
  static const bool gtk = gtk_init_check(nullptr, nullptr);
  if (!gtk) return;  // no display: nothing to show the message on
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(box), title);
  (void)gtk_dialog_run(GTK_DIALOG(box));  // which button closed it does not matter
  gtk_widget_destroy(box);
}

void report(const CrashMessage& message, TessalyOutOfProcessExceptionEventCallback callback, int socket) {
  // A context is a few hundred bytes with pointers into itself: built in place.
  auto information = std::make_unique<TessalyRuntimeExceptionInformation>();
  std::memset(information.get(), 0, sizeof *information);
  information->size = sizeof *information;
  information->process = message.pid;
  information->thread = message.tid;
  information->exception_record = message.info;
  information->context = message.context;
  information->context.uc_mcontext.fpregs = nullptr;
  if (message.has_fp_state != 0) {
    information->context.__fpregs_mem = message.fp_state;
    information->context.uc_mcontext.fpregs = &information->context.__fpregs_mem;
  }
  information->is_fatal = 1;
  Crash crash{socket};
  information->callback_data = &crash;
  information->show_message = &show_message;
  information->on_dump_closed = &acknowledge;
  const std::int32_t result = callback(nullptr, information.get(), nullptr, nullptr, nullptr, nullptr);
  if (result != TESSALY_S_OK)
    std::fprintf(stderr, "tessaly_crash_monitor: no crash dump was written (0x%08x)\n", static_cast<unsigned>(result));
  acknowledge(&crash);  // a failed dump still lets the program end
}

// What the program recorded as hidden and left so: given back on the program's display (none without one).
void give_back_hidden_windows(pid_t program) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) == 0) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    (void)tessaly::platform::cloak_record::restore(c, screen->root, static_cast<std::uint32_t>(program));
  }
  xcb_disconnect(c);
}

}  // namespace
}  // namespace tessaly::crash_helper

int main(int argc, char** argv) {
  using namespace tessaly::crash_helper;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tessaly_crash_monitor <crash report helper library>\n");
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto callback = library == nullptr ? nullptr
                                     : reinterpret_cast<TessalyOutOfProcessExceptionEventCallback>(
                                           ::dlsym(library, "OutOfProcessExceptionEventCallback"));
  if (callback == nullptr) {
    // Crashes then end the program without a dump, as when a registered helper cannot be loaded.
    std::fprintf(stderr, "tessaly_crash_monitor: cannot load the crash report helper: %s\n", ::dlerror());
    return 1;
  }
  // The program that made the socket (and started the monitor): known from the socket even when it ended
  // before the monitor got here, when the monitor's parent is another already.
  ucred program{};
  socklen_t length = sizeof program;
  if (::getsockopt(kMonitorSocketFd, SOL_SOCKET, SO_PEERCRED, &program, &length) != 0) program.pid = ::getppid();
  auto message = std::make_unique<CrashMessage>();
  for (;;) {
    const ssize_t n = ::recv(kMonitorSocketFd, message.get(), sizeof *message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the program has ended
      give_back_hidden_windows(program.pid);
      return 0;
    }
    if (static_cast<std::size_t>(n) != sizeof *message || message->magic != kCrashMessageMagic) continue;
    report(*message, callback, kMonitorSocketFd);
  }
}
