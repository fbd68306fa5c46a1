/*
 * Checks pieces used while the application starts: how graphics adapters are found and logged,
 * whether a saved window position still falls on a monitor, and how the API server is stopped. The
 * adapter and monitor tests feed made-up data, a temporary directory laid out like sysfs or a
 * fixed monitor list, to plain functions and compare the results. The server test swaps in a
 * coroutine that logs, waits for the stop signal and logs again, so the log lines and the task's
 * end show how far it got. There the order matters: the start line is awaited before each stop.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/graphics_adapters.hpp"
#include "app/main_window.hpp"
#include "app/services.hpp"
#include "core/channel.hpp"
#include "log_channel.hpp"
#include "temp_dir.hpp"
#include "test_services.hpp"

namespace tessaly::app {
namespace {

TEST(Adapters, LinesAsTheLogShowsThem) {
  struct Case {
    AdapterDescription adapter;
    std::string line;
  };
  // Memory is shown in units of 1073741824 bytes with one decimal: 4294967296 gives 4.0, 268435456
  // is 0.25 and gives 0.2, 805306368 is 0.75 and gives 0.8. An empty slot drops the whole PCI slot
  // part, and flags of 2 turn the prefix into Software Adapter.
  const std::vector<Case> cases = {
      {{"DRM card 0 (PCI 10de:2204)", 0x10DE, 4294967296ull, "0000:01:00.0", 0},
       "[Hardware Adapter]: `DRM card 0 (PCI 10de:2204)` (PCI slot: `0000:01:00.0`) (`4.0` GB VRAM, Vendor: "
       "`NVIDIA`)"},
      {{"a", 0x8086, 268435456ull, "0000:00:02.0", 0},  // 0.25: the tie goes to the even digit
       "[Hardware Adapter]: `a` (PCI slot: `0000:00:02.0`) (`0.2` GB VRAM, Vendor: `Intel`)"},
      {{"b", 0x1AB8, 805306368ull, "", 0},  // 0.75; a card whose slot sysfs does not give
       "[Hardware Adapter]: `b` (`0.8` GB VRAM, Vendor: `Parallels`)"},
      {{"CPU raster", 0xBEEF, 0, "", 2}, "[Software Adapter]: `CPU raster` (`0.0` GB VRAM, Vendor: `Unknown`)"},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_line(c.adapter), c.line);
}

TEST(Adapters, DrmCardsWithAPciDeviceThenTheSoftwareAdapter) {
  testing::TempDir drm;
  // An empty argument leaves the matching file out, which is how the missing-attribute cases are
  // made. The device directory itself is created in every case.
  auto card = [&](const std::string& name, const std::string& vendor, const std::string& vram,
                  const std::string& slot = "") {
    const auto device = drm.path() / name / "device";
    std::filesystem::create_directories(device);
    if (!vendor.empty()) std::ofstream(device / "vendor") << vendor << "\n";
    if (!vendor.empty()) std::ofstream(device / "device") << "0x1234\n";
    if (!vram.empty()) std::ofstream(device / "mem_info_vram_total") << vram << "\n";
    // The slot stands between other keys, so the reader has to pick out the PCI_SLOT_NAME line and
    // stop at its end.
    if (!slot.empty())
      std::ofstream(device / "uevent") << "DRIVER=amdgpu\nPCI_CLASS=30000\nPCI_SLOT_NAME=" << slot
                                       << "\nMODALIAS=pci:v\n";
  };
  card("card1", "0x1002", "8589934592", "0000:03:00.0");
  card("card0", "0x8086", "");
  card("card0-HDMI-A-1", "0x8086", "");  // a connector, not a card
  card("card2", "", "");                 // no PCI device
  const auto adapters = enumerate_graphics_adapters(drm.path().string());
  // Four directories yield two cards, and the software adapter comes last. card1 is created before
  // card0, yet the result is in card order.
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].description, "DRM card 0 (PCI 8086:1234)");
  // card0 has neither a memory file nor a uevent file: it is still listed, with 0 bytes and an
  // empty slot.
  EXPECT_EQ(adapters[0].dedicated_video_memory, 0u);
  EXPECT_EQ(adapters[0].pci_slot, "");
  EXPECT_EQ(adapters[1].description, "DRM card 1 (PCI 1002:1234)");
  EXPECT_EQ(adapters[1].dedicated_video_memory, 8589934592ull);
  EXPECT_EQ(adapters[1].pci_slot, "0000:03:00.0");
  EXPECT_EQ(adapters[2].flags, 2u);
}

TEST(SavedWindow, OverlapIsStrict) {
  // The rectangles are x, y, width and height, while the calls below pass left, right, top and
  // bottom. RIGHT covers 1920 up to 1920 + 1920 = 3840, so a left edge of 3839 overlaps it by one
  // pixel and 3840 by none.
  const std::vector<platform::MonitorInfo> monitors = {{RandrMonitor{1}, "LEFT", {0, 0, 1920, 1080}, true, {}},
                                                       {RandrMonitor{2}, "RIGHT", {1920, 0, 1920, 1080}, false, {}}};
  EXPECT_TRUE(window_rect_overlaps_any_monitor(monitors, 3839, 4000, 0, 10));   // one pixel on RIGHT
  EXPECT_FALSE(window_rect_overlaps_any_monitor(monitors, 3840, 4000, 0, 10));  // touching its right edge
  EXPECT_FALSE(window_rect_overlaps_any_monitor(monitors, -100, 0, 0, 10));     // touching LEFT's left edge
  EXPECT_FALSE(window_rect_overlaps_any_monitor({}, 0, 10, 0, 10));
}

// The server's stop never waits: a second stop while the first is pending changes nothing, and
// releasing the application's last reference stops a server that was never told.
TEST(ApiServerStart, ASecondStopIsAbsorbedAndReleasingTheHandleStopsTheServer) {
  testing::LogChannel log;
  auto services = std::make_shared<AppServices>(testing::test_services());
  services->api_server_body = [](std::shared_ptr<api::ApiServerShared>,
                                 api::ApiStopReceiver stop) -> boost::asio::awaitable<void> {
    constexpr std::string_view kLogTarget = "tessaly_lib::api";
    TESSALY_INFO("Starting API server on port 9455");
    (void)co_await stop.async_recv();
    TESSALY_INFO("Shutting down API server");
  };
  const shell::AppHandle no_app(nullptr);
  auto server = start_api_server(no_app, nullptr, services);
  (void)log.until("Starting API server on port 9455");
  // The start line has been seen, so the body is already running and both requests reach a live
  // server.
  server->stop();
  server->stop();
  EXPECT_TRUE(server->task.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(log.until("Shutting down API server"), std::vector<std::string>{"Shutting down API server"});

  auto released = start_api_server(no_app, nullptr, services);
  // Copied out first, because the end of the task must still be awaited once the server object is
  // gone.
  auto task = released->task;
  (void)log.until("Starting API server on port 9455");
  released.reset();
  EXPECT_TRUE(task.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(log.until("Shutting down API server"), std::vector<std::string>{"Shutting down API server"});
}

}  // namespace
}  // namespace tessaly::app
