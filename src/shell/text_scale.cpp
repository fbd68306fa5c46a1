/*
 * Turns GTK's font resolution setting into a scale factor and publishes it in the `AppCore`, where
 * `ui_text_scale_factor` reads it. Creating a watch stores the current value and connects to the
 * setting's change signal. Each signal stores the new value before the callback runs, so a
 * callback that asks for the factor already gets the new one. Once the watch is gone, the last
 * value stays.
 */
#include "shell/text_scale.hpp"

#include <gtk/gtk.h>

#include "shell/detail/app_core.hpp"

namespace tessaly::shell {
namespace {

// GTK gives the setting in 1024ths of a dot per inch, and 96 dpi counts as 1.0: 122880 is 120 dpi,
// so 1.25.
double read_factor(GtkSettings* settings) {
  gint dpi = -1;
  g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  // -1 (or 0): not set.
  return dpi > 0 ? static_cast<double>(dpi) / (96.0 * 1024.0) : 1.0;
}

class GtkTextScaleWatch final : public TextScaleWatch {
 public:
  GtkTextScaleWatch(std::shared_ptr<detail::AppCore> core, std::function<void(double)> on_change)
      : core_(std::move(core)), on_change_(std::move(on_change)) {
    settings_ = gtk_settings_get_default();
    // Only stored: `on_change` is not called for this first value.
    core_->text_scale_factor.store(read_factor(settings_));
    handler_ = g_signal_connect(settings_, "notify::gtk-xft-dpi", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                                  auto& watch = *static_cast<GtkTextScaleWatch*>(self);
                                  const double factor = read_factor(watch.settings_);
                                  watch.core_->text_scale_factor.store(factor);
                                  if (watch.on_change_) watch.core_->guarded([&] { watch.on_change_(factor); });
                                }),
                                this);
  }
  // The signal handler holds a bare `this`, so it must be disconnected before the object goes.
  ~GtkTextScaleWatch() override {
    if (handler_ != 0) g_signal_handler_disconnect(settings_, handler_);
  }

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::function<void(double)> on_change_;
  GtkSettings* settings_ = nullptr;
  gulong handler_ = 0;
};

}  // namespace

double ui_text_scale_factor(const AppHandle& app) { return app.core()->text_scale_factor.load(); }

Result<std::shared_ptr<TextScaleWatch>> watch_ui_text_scale_factor(const AppHandle& app,
                                                                   std::function<void(double)> on_change) {
  // The constructor uses the settings object unchecked, so its absence is caught here.
  if (gtk_settings_get_default() == nullptr)
    return std::unexpected(Error::framework(GeneralError("GTK has no settings object (no display)")));
  return std::shared_ptr<TextScaleWatch>(std::make_shared<GtkTextScaleWatch>(app.core(), std::move(on_change)));
}

}  // namespace tessaly::shell
