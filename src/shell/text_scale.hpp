#pragma once

// The desktop's text scale factor: GtkSettings' `gtk-xft-dpi` over 96 × 1024 (1.0 when unset), kept by
// the application for any thread to read, and followed while a watch lives.

#include <functional>
#include <memory>

#include "core/error.hpp"
#include "shell/app.hpp"

namespace tessaly::shell {

// The factor a watch of `app` last read on the main thread; 1.0 before the first watch. Any thread.
double ui_text_scale_factor(const AppHandle& app);

// Main thread only; releasing it on the main thread disconnects the handler.
class TextScaleWatch {
 public:
  virtual ~TextScaleWatch() = default;
};

// Reads the factor now and calls `on_change` on the main thread with each new value. Main thread only.
Result<std::shared_ptr<TextScaleWatch>> watch_ui_text_scale_factor(const AppHandle& app,
                                                                   std::function<void(double)> on_change);

}  // namespace tessaly::shell
