/*
 * Shows GTK dialogs in two ways: the file chooser answers later through a signal, while the
 * message box blocks in a nested main loop. pick_file builds the chooser inside run_on_main and
 * ties a PendingDialog to its response signal; on_response then reads the choice, destroys the
 * chooser and hands the result to the runtime's blocking pool. message_box needs no AppCore and
 * stops at the first output that applies: the file, standard error or the GTK box.
 */
#include "shell/dialogs.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/detail/app_core.hpp"

namespace tessaly::shell {
namespace {

// Holds the core weakly, so that an open chooser does not keep the application state alive.
struct PendingDialog {
  std::weak_ptr<detail::AppCore> core;
  FileDialogHandler on_result;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  // Taken before the dialog goes, which lets go of the handler and its data.
  auto& pending = detail::UserData<PendingDialog>::of(data);
  const auto app_alive = pending.core.lock();
  auto handler = std::move(pending.on_result);
  std::optional<std::filesystem::path> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK returns null when the choice has no local path; `picked` then stays empty, as after a
    // cancel.
    if (const detail::GCharPtr name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))}) {
      picked = std::filesystem::path(name.get());
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (!app_alive || !handler) return;
  (void)app_alive->config.runtime->spawn_blocking(
      [handler = std::move(handler), picked = std::move(picked)] { handler(picked); });
  // The handler reports through its own channel; its join handle is not needed.
}

}  // namespace

Result<void> pick_file(const AppHandle& app, OpenFileDialog dialog, FileDialogHandler on_result) {
  auto core = app.core();
  return core->run_on_main([core, dialog = std::move(dialog), on_result = std::move(on_result)]() mutable {
    GtkWindow* owner = nullptr;
    if (dialog.owner) {
      // An unknown label leaves `owner` null, and the chooser then opens with no parent and not
      // modal.
      if (const auto entry = core->find_window(*dialog.owner)) owner = entry->window;
    }
    GtkWidget* chooser =
        gtk_file_chooser_dialog_new(dialog.title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), owner != nullptr);
    for (const auto& f : dialog.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // The extension "onnx" becomes the pattern "*.onnx".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    g_signal_connect_data(chooser, "response", G_CALLBACK(on_response),
                          detail::UserData<PendingDialog>::give({core, std::move(on_result)}),
                          detail::UserData<PendingDialog>::destroy_closure, G_CONNECT_DEFAULT);
    gtk_widget_show(chooser);
  });
}

void message_box(std::string_view title, std::string_view text) {
  if (const char* file = std::getenv("TESSALY_TEST_MESSAGE_BOX_FILE"); file && *file) {
    std::ofstream(file, std::ios::app) << title << '\n' << text << "\n\n";
    return;
  }
  if (!detail::init_gtk()) {
    std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                 text.data());
    return;
  }
  // A string_view need not end in a null byte, which GTK's C strings require.
  const std::string title_text(title), body(text);
  // Passing the text through "%s" keeps a percent sign in it from being read as a format
  // directive.
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title_text.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace tessaly::shell
