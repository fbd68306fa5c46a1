/*
 * Tells the user in a message box that start-up failed, with one shared form for an error, given
 * as its chain text, and for a panic, given as its bare message.
 */
#include "app/startup_error_report.hpp"

#include "app/logs_folder.hpp"
#include "shell/dialogs.hpp"

namespace tessaly::app {
namespace {

void show_report(const std::string& error_text) {
  // Without a logs folder the box still opens, showing "-" for the path.
  auto folder = logs_dir();
  shell::message_box("Tessaly - Error Report",
                     "Tessaly has encountered an unhandled error during startup:\n" + error_text +
                         "\n\nPlease contact the developers and provide them with the logs at the following path to "
                         "get assistance:\n" +
                         (folder ? folder->string() : std::string("-")));
}

}  // namespace

void show_startup_error_report(const Error& error) { show_report(error_chain_text(error)); }
void show_startup_panic_report(const std::string& message) { show_report(message); }

}  // namespace tessaly::app
