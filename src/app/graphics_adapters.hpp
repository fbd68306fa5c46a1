#pragma once

// The graphics adapters as the start-up log lists them: the DRM cards with a PCI device, then the CPU
// raster as a software adapter.

#include <cstdint>
#include <string>
#include <vector>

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
// The vendor's name by its PCI vendor id; "Unknown" for any other.
std::string adapter_vendor_name(std::uint32_t vendor_id);
// "[Hardware Adapter]: `…` (LUID: `0x…`) (`4.0` GB VRAM, Vendor: `…`)".
std::string adapter_line(const AdapterDescription& adapter);

}  // namespace tessaly::app
