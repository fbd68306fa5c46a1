#include "app/setup.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/apply_startup_command.hpp"
#include "app/services.hpp"
#include "app/startup_command.hpp"
#include "app/window_events.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "shell/dialogs.hpp"
#include "shell/keybind_manager.hpp"
#include "shell/opener.hpp"
#include "shell/text_scale.hpp"
#include "state/load_state.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "tessaly_lib";

std::optional<std::uint64_t> read_number(const fs::path& file, int base) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  try {
    return std::stoull(text, nullptr, base);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The hot keys' actions, on the hook thread.
namespace keybind_actions {

constexpr std::string_view kLogTarget = shell::kKeybindLogTarget;

shell::KeybindActions make(const shell::AppHandle& app) {
  return {
      [app] {
        TESSALY_INFO("Exit keybind pressed");
        app.exit(0);
      },
      [] {
        TESSALY_INFO("Open screenshots folder keybind pressed");
        auto opened = []() -> Result<void> {
          auto pictures = TESSALY_TRY(core::known_folder(core::KnownFolder::Pictures));
          const fs::path folder = pictures / core::kProductFolder / "frames";
          if (const auto ec = core::create_private_directories(folder)) return std::unexpected(Error::io(ec));
          const std::vector<fs::path> openable = {folder};
          // The opener's own failure is not examined, as a shell call's result is not.
          (void)shell::open_url("file://" + folder.string(), openable);
          return {};
        }();
        if (!opened)
          TESSALY_ERROR("Failed to open screenshots folder: {}... Continuing anyways", opened.error().display_text());
      },
      [app] {
        TESSALY_INFO("Screenshot keybind pressed");
        // A press during start-up, before the state exists, has nothing to act on.
        auto state = managed_app_state(app);
        if (!state) return;
        auto locked = state->shared->lock();
        if (auto& instance = locked->instances_state.instance)
          (void)display_process::send_display_process_message(instance->sender,
                                                              display_process::message::TakeScreenshot{});
      },
  };
}

}  // namespace keybind_actions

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
  b.min_inner_size = shell::LogicalSize{976, 508};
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

std::vector<AdapterDescription> enumerate_graphics_adapters(const std::string& drm_folder) {
  std::vector<std::pair<std::uint32_t, AdapterDescription>> cards;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(drm_folder, ec)) {
    const std::string name = entry.path().filename().string();
    // "card0", not its connectors ("card0-HDMI-A-1").
    if (!name.starts_with("card") || name.size() == 4 || name.find_first_not_of("0123456789", 4) != std::string::npos)
      continue;
    const auto device = entry.path() / "device";
    const auto vendor = read_number(device / "vendor", 16);
    const auto device_id = read_number(device / "device", 16);
    if (!vendor || !device_id) continue;  // not a PCI device
    const auto n = static_cast<std::uint32_t>(std::stoul(name.substr(4)));
    AdapterDescription a;
    a.description = fmt::format("DRM card {} (PCI {:04x}:{:04x})", n, *vendor, *device_id);
    a.vendor_id = static_cast<std::uint32_t>(*vendor);
    a.dedicated_video_memory = read_number(device / "mem_info_vram_total", 10).value_or(0);
    a.luid_low = n;
    a.luid_high = 0;
    cards.emplace_back(n, std::move(a));
  }
  std::sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AdapterDescription> adapters;
  for (auto& [n, a] : cards) adapters.push_back(std::move(a));
  adapters.push_back(AdapterDescription{"CPU raster", 0, 0, static_cast<std::uint32_t>(adapters.size()), 0, 2});
  return adapters;
}

std::string adapter_vendor_name(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE:
      return "NVIDIA";
    case 0x1002:
      return "AMD";
    case 0x8086:
      return "Intel";
    case 0x1414:
      return "Microsoft";
    case 0x5143:
      return "Qualcomm";
    case 0x1022:
      return "AMD (CPU)";
    case 0x1234:
      return "Technical Corp.";
    case 0x15AD:
      return "VMware";
    case 0x80EE:
      return "VirtualBox";
    case 0x1AB8:
      return "Parallels";
    default:
      return "Unknown";
  }
}

std::string adapter_line(const AdapterDescription& a) {
  // Exact binary value rounded to one decimal with ties to even, as printf does.
  const double gib = static_cast<double>(a.dedicated_video_memory) / 1073741824.0;
  char memory[64];
  std::snprintf(memory, sizeof memory, "%.1f", gib);
  return fmt::format("{}: `{}` (LUID: `0x{:08X}{:08X}`) (`{}` GB VRAM, Vendor: `{}`)",
                     (a.flags & 2) ? "[Software Adapter]" : "[Hardware Adapter]", a.description,
                     static_cast<std::uint32_t>(a.luid_high), a.luid_low, memory, adapter_vendor_name(a.vendor_id));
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

Result<std::filesystem::path> logs_dir() {
  auto roaming = TESSALY_TRY(core::known_folder(core::KnownFolder::RoamingAppData));
  return roaming / core::kProductFolder / "logs";
}

namespace {
void show_report(const std::string& error_text) {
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

Result<void> setup_app(const shell::AppHandle& app) {
  const auto& services = app_services();
  const auto product = app.config().product_name;
  if (!product) return std::unexpected(Error::whatever("The app product name must be set in the app config"));

  TESSALY_INFO("Creating graphics environment");
  if (services.graphics_environment) TESSALY_TRY(services.graphics_environment());
  const auto adapters = enumerate_graphics_adapters();
  TESSALY_INFO("Enumerating all `{}` graphics adapter(s):", adapters.size());
  for (const auto& adapter : adapters) TESSALY_INFO("{}", adapter_line(adapter));

  auto persistent = TESSALY_TRY(state::load_persistent_state());
  auto shared = std::make_shared<LockedAppState>(SharedAppState{std::move(persistent), {}, {}});
  std::optional<shell::KeybindManagerGuard> keybinds;
  {
    auto locked = shared->lock();
    keybinds.emplace(TESSALY_TRY(
        shell::start_keybind_manager(locked->persistent_state.keybinds_config, keybind_actions::make(app))));
  }

  TESSALY_TRY(create_tray_icon(app));
  auto ui_settings = TESSALY_TRY(
      shell::watch_ui_text_scale_factor(app, [app](double factor) { text_scale_factor_changed(app, factor); }));

  TESSALY_INFO("Creating main window");
  (void)shell::ui_text_scale_factor();
  const auto local = TESSALY_TRY(core::known_folder(core::KnownFolder::LocalAppData));
  const fs::path data_folder = local / *product;
  config::PartialWindowCoords coords;
  {
    auto locked = shared->lock();
    coords = locked->persistent_state.main_window_coords;
  }
  // The web view keeps the page's storage there and would create the folder readable by all; a failure
  // here shows up as the web view's own.
  (void)core::create_private_directories(data_folder);
  auto window = app.build_window(main_window_builder(app, data_folder));
  if (!window) return std::unexpected(framework_error(std::move(window).error()));
  TESSALY_TRY(restore_main_window(app, *window, coords));

  TESSALY_INFO("Creating API server task");
  auto api_server = start_api_server(app, shared);

  TESSALY_INFO("Creating app state");
  if (!app.manage(AppState(shared, std::move(api_server), std::move(keybinds), std::move(ui_settings))))
    return std::unexpected(Error::whatever("The app state must not already be set"));

  if (const auto command = stored_startup_command();
      command && (command->display || command->background || command->exit)) {
    TESSALY_INFO("Applying startup command {}", startup_command_debug(*command));
    if (auto applied = apply_startup_command(app, *command); !applied)
      TESSALY_ERROR("CLI startup-command dispatch failed: {}", render_error_report(applied.error()));
  }
  return {};
}

void setup_hook(const shell::AppHandle& app) {
  auto set_up = setup_app(app);
  if (set_up) return;
  TESSALY_ERROR("{}", render_error_report(set_up.error()));
  show_startup_error_report(set_up.error());
  app.exit(1);
}

}  // namespace tessaly::app
