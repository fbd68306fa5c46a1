#include "app/main_window.hpp"

#include <cstdio>

#include "app/window_events.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "shell/text_scale.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;

shell::WindowBuilder main_window_builder(const shell::AppHandle& app, const fs::path& data_folder) {
  shell::WindowBuilder b;
  b.label = "main";
  b.path = "";
  b.title = "Tessaly";
  b.visible = false;  // the page shows it
  b.decorations = false;
  b.resizable = true;
  b.maximized = false;
  b.transparent = false;
  b.always_on_top = false;
  // X11 has no default size of its own: without one the window opens at its minimum, which cuts the
  // Instances page off. A saved size replaces this one.
  b.inner_size = shell::LogicalSize{1200, 720};
  b.min_inner_size = main_window_min_size(1);
  b.max_inner_size = shell::LogicalSize{10008, 10008};
  b.background = shell::Rgba{0, 0, 0, 255};
  b.data_folder = data_folder;
  b.on_event = main_window_event_handler(app);
  return b;
}

Result<void> restore_main_window(const shell::AppHandle& app, const shell::Window& window,
                                 const config::PartialWindowCoords& coords) {
  if (!coords.x || !coords.y || !coords.width || !coords.height) return {};
  auto monitors = app.available_monitors();
  if (!monitors) return std::unexpected(framework_error(std::move(monitors).error()));
  const std::int64_t x = *coords.x, y = *coords.y;
  const std::int64_t right = x + static_cast<std::int64_t>(*coords.width);
  const std::int64_t bottom = y + static_cast<std::int64_t>(*coords.height);
  if (!window_rect_overlaps_any_monitor(*monitors, x, right, y, bottom)) {
    TESSALY_WARN("Saved window position ({}, {}) is outside all monitors; ignoring saved position", x, y);
    return {};
  }
  std::printf("Restoring main window position to (%lld, %lld)\n", static_cast<long long>(x), static_cast<long long>(y));
  std::fflush(stdout);
  if (auto moved = window.set_position({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}); !moved)
    return std::unexpected(framework_error(std::move(moved).error()));
  // Sizes are given in logical pixels: the saved physical size over the window's scale.
  const double scale = window.scale_factor().value_or(1.0);
  if (auto sized = window.set_size({*coords.width / scale, *coords.height / scale}); !sized)
    return std::unexpected(framework_error(std::move(sized).error()));
  return {};
}

}  // namespace

Result<void> create_main_window(const shell::AppHandle& app, const std::string& product,
                                const config::PartialWindowCoords& coords) {
  TESSALY_INFO("Creating main window");
  const auto data_home = TESSALY_TRY(core::known_folder(core::KnownFolder::DataHome));
  const fs::path data_folder = data_home / product;
  // The web view keeps the page's storage there and would create the folder readable by all; a failure
  // here shows up as the web view's own.
  (void)core::create_private_directories(data_folder);
  auto window = app.build_window(main_window_builder(app, data_folder));
  if (!window) return std::unexpected(framework_error(std::move(window).error()));
  TESSALY_TRY(restore_main_window(app, *window, coords));
  // Once placed: the least size is bounded by the monitor the window is on.
  if (auto min = window->set_min_size(main_window_min_size(shell::ui_text_scale_factor(app))); !min)
    return std::unexpected(framework_error(std::move(min).error()));
  return {};
}

shell::LogicalSize main_window_min_size(double text_scale_factor) {
  return {976 * text_scale_factor, 508 * text_scale_factor};
}

bool window_rect_overlaps_any_monitor(const std::vector<platform::MonitorInfo>& monitors, std::int64_t left,
                                      std::int64_t right, std::int64_t top, std::int64_t bottom) {
  for (const auto& m : monitors) {
    const std::int64_t mleft = m.rect.x, mtop = m.rect.y;
    const std::int64_t mright = mleft + m.rect.width, mbottom = mtop + m.rect.height;
    if (left < mright && right > mleft && top < mbottom && bottom > mtop) return true;
  }
  return false;
}

}  // namespace tessaly::app
