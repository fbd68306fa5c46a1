#pragma once

// The set-up hook: at the start of the framework's loop it brings up everything the running program is
// made of, ending with the registration of the application state and the start-up command.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/monitors.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

struct AdapterDescription {
  std::string description;
  std::uint32_t vendor_id = 0;
  std::uint64_t dedicated_video_memory = 0;
  std::uint32_t luid_low = 0;
  std::int32_t luid_high = 0;
  std::uint32_t flags = 0;  // 2: a software adapter
};

// The DRM cards under `drm_folder` ("/sys/class/drm") with a PCI device, in card order, then the CPU
// raster as a software adapter.
std::vector<AdapterDescription> enumerate_graphics_adapters(const std::string& drm_folder = "/sys/class/drm");
std::string adapter_vendor_name(std::uint32_t vendor_id);
// "[Hardware Adapter]: `…` (LUID: `0x…`) (`4.0` GB VRAM, Vendor: `…`)".
std::string adapter_line(const AdapterDescription& adapter);

// Strict overlap of the saved rectangle with a monitor's whole area.
bool window_rect_overlaps_any_monitor(const std::vector<platform::MonitorInfo>& monitors, std::int64_t left,
                                      std::int64_t right, std::int64_t top, std::int64_t bottom);

// The framework's set-up callback: on a failure it logs the report, shows the start-up error report and
// ends the application with exit code 1.
void setup_hook(const shell::AppHandle& app);
Result<void> setup_app(const shell::AppHandle& app);

// "Tessaly has encountered an unhandled error during startup:\n…" in a box titled
// "Tessaly - Error Report"; returns once it is closed.
void show_startup_error_report(const Error& error);
void show_startup_panic_report(const std::string& message);
Result<std::filesystem::path> logs_dir();

}  // namespace tessaly::app
