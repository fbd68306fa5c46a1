#pragma once

// The graphics adapters as the start-up log lists them: the DRM cards with a PCI device, each known by its
// PCI slot, then the CPU raster as a software adapter.

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly::app {

struct AdapterDescription {
  std::string description;
  std::uint32_t vendor_id = 0;
  std::uint64_t dedicated_video_memory = 0;
  std::string pci_slot;     // "0000:01:00.0"; empty when sysfs does not give it (and for the CPU raster)
  std::uint32_t flags = 0;  // 2: a software adapter
};

// The DRM cards under `drm_folder` ("/sys/class/drm") with a PCI device, in card order, then the CPU
// raster as a software adapter.
std::vector<AdapterDescription> enumerate_graphics_adapters(const std::string& drm_folder = "/sys/class/drm");
// The vendor's name by its PCI vendor id; "Unknown" for any other.
std::string adapter_vendor_name(std::uint32_t vendor_id);
// "[Hardware Adapter]: `…` (PCI slot: `0000:01:00.0`) (`4.0` GB VRAM, Vendor: `…`)", without the slot's
// part when there is none.
std::string adapter_line(const AdapterDescription& adapter);

}  // namespace tessaly::app
