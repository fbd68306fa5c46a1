/*
 * Builds the adapter list from the files the Linux kernel exposes for each DRM card, and formats
 * entries of it as log text. Unreadable files never raise an error: a missing vendor or device id
 * drops the card, while missing memory or slot data only leaves that field at zero or empty. The
 * list is never empty, since the software entry is added unconditionally.
 */
#include "app/graphics_adapters.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;

struct Vendor {
  std::uint32_t id;
  std::string_view name;
};

constexpr std::array kVendors{
    Vendor{0x10DE, "NVIDIA"},          Vendor{0x1002, "AMD"},      Vendor{0x8086, "Intel"},
    Vendor{0x1414, "Microsoft"},       Vendor{0x5143, "Qualcomm"}, Vendor{0x1022, "AMD (CPU)"},
    Vendor{0x1234, "Technical Corp."}, Vendor{0x15AD, "VMware"},   Vendor{0x80EE, "VirtualBox"},
    Vendor{0x1AB8, "Parallels"},
};

// Reads the first whitespace-delimited word, so a trailing newline does no harm. Base 16 accepts
// the "0x" prefix: "0x10de" gives 4318. A missing or empty file, a word that does not start with a
// number and an overflow all give none.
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

// The `PCI_SLOT_NAME` of a device's uevent file: its bus address, which tells two cards of one model apart.
std::string pci_slot_name(const fs::path& uevent) {
  std::ifstream in(uevent);
  constexpr std::string_view kKey = "PCI_SLOT_NAME=";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(kKey)) return line.substr(kKey.size());
  return {};
}

}  // namespace

std::vector<AdapterDescription> enumerate_graphics_adapters(const std::string& drm_folder) {
  std::vector<std::pair<std::uint32_t, AdapterDescription>> cards;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened yields an empty range instead of
  // a throw, and only the software entry is returned.
  for (const auto& entry : fs::directory_iterator(drm_folder, ec)) {
    const std::string name = entry.path().filename().string();
    // "card0", not its connectors ("card0-HDMI-A-1").
    if (!name.starts_with("card") || name.size() == 4 || name.find_first_not_of("0123456789", 4) != std::string::npos)
      continue;
    const auto device = entry.path() / "device";
    const auto vendor = read_number(device / "vendor", 16);
    const auto device_id = read_number(device / "device", 16);
    if (!vendor || !device_id) continue;  // not a PCI device
    // The name filter guarantees at least one digit after "card", so there is a number to convert:
    // "card12" gives 12.
    const auto n = static_cast<std::uint32_t>(std::stoul(name.substr(4)));
    AdapterDescription a;
    a.description = fmt::format("DRM card {} (PCI {:04x}:{:04x})", n, *vendor, *device_id);
    a.vendor_id = static_cast<std::uint32_t>(*vendor);
    a.dedicated_video_memory = read_number(device / "mem_info_vram_total", 10).value_or(0);
    a.pci_slot = pci_slot_name(device / "uevent");
    cards.emplace_back(n, std::move(a));
  }
  // Directory order is unspecified, and sorting by number rather than by name puts card2 before
  // card10.
  std::sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AdapterDescription> adapters;
  for (auto& [n, a] : cards) adapters.push_back(std::move(a));
  // Added after the sort so that it stays last. Its flag value 2 is the bit that the log line
  // tests, and its vendor id 0 is not in the table, so it prints as "Unknown".
  adapters.push_back(AdapterDescription{"CPU raster", 0, 0, {}, 2});
  return adapters;
}

std::string adapter_vendor_name(std::uint32_t vendor_id) {
  const auto* found =
      std::find_if(kVendors.begin(), kVendors.end(), [&](const Vendor& vendor) { return vendor.id == vendor_id; });
  return std::string(found == kVendors.end() ? "Unknown" : found->name);
}

// For example, 4294967296 bytes print as "4.0", and 1342177280 bytes, exactly 1.25, print as
// "1.2".
std::string adapter_line(const AdapterDescription& a) {
  // Exact binary value rounded to one decimal with ties to even, as printf does.
  const double gib = static_cast<double>(a.dedicated_video_memory) / 1073741824.0;
  char memory[64];
  std::snprintf(memory, sizeof memory, "%.1f", gib);
  const std::string slot = a.pci_slot.empty() ? "" : fmt::format(" (PCI slot: `{}`)", a.pci_slot);
  return fmt::format("{}: `{}`{} (`{}` GB VRAM, Vendor: `{}`)",
                     (a.flags & 2) ? "[Software Adapter]" : "[Hardware Adapter]", a.description, slot, memory,
                     adapter_vendor_name(a.vendor_id));
}

}  // namespace tessaly::app
