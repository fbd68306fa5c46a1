#pragma once

// The AppIndicator tray backend, visible to the layer's tests.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <memory>
#include <string>

#include "shell/detail/app_core.hpp"
#include "shell/detail/glib_owned.hpp"
#include "shell/tray.hpp"

namespace tessaly::shell::detail {

class AppIndicatorTray final : public TrayBackend {
 public:
  AppIndicatorTray(std::shared_ptr<AppCore> core, TrayOptions options, std::filesystem::path icon_file);
  ~AppIndicatorTray() override;
  Result<void> set_visible(bool visible) override;
  Result<void> set_menu_item_text(std::string_view id, std::string_view text) override;

  AppIndicator* indicator() const { return indicator_.get(); }
  GtkMenuItem* item(std::string_view id) const;
  // The hidden item the host activates on a secondary activation.
  GtkMenuItem* secondary_item() const { return secondary_; }
  const std::filesystem::path& icon_file() const { return icon_file_; }

 private:
  std::shared_ptr<AppCore> core_;
  TrayOptions options_;
  std::filesystem::path icon_file_;
  // The menu holds a reference of its own (its floating one sunk); its release destroys it first, so that
  // the items and their handlers go with it.
  struct MenuRelease {
    void operator()(GtkWidget* menu) const {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  };
  std::unique_ptr<GtkWidget, MenuRelease> menu_;
  GObjectPtr<AppIndicator> indicator_;
  GtkMenuItem* secondary_ = nullptr;
  std::map<std::string, GtkMenuItem*, std::less<>> items_;
};

}  // namespace tessaly::shell::detail
