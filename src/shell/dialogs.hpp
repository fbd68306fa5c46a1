#pragma once

// The open-file dialog and the error message box.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "shell/app.hpp"

namespace tessaly::shell {

struct FileFilter {
  std::string name;                     // "ONNX Model"
  std::vector<std::string> extensions;  // without the dot: {"onnx"}
};

struct OpenFileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  // Label of the window the dialog is transient for.
  std::optional<std::string> owner;
};

// The picked file, or nothing when the user cancelled.
using FileDialogHandler = std::function<void(std::optional<std::filesystem::path>)>;

// Shows GTK's own file chooser (not the portal's) without blocking the caller, from any thread. The
// handler runs on a blocking-pool thread with the result; it never runs once the loop has quit.
Result<void> pick_file(const AppHandle& app, OpenFileDialog dialog, FileDialogHandler on_result);

// A modal error box with one OK button, returning when it is closed; main thread, usable before any
// App exists. With no display the title and text go to standard error. When the environment variable
// TESSALY_TEST_MESSAGE_BOX_FILE names a file, the title and text are appended there instead (a line
// with the title, the text, an empty line): the seam through which tests read the start-up reports.
void message_box(std::string_view title, std::string_view text);

}  // namespace tessaly::shell
