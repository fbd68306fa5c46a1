/*
 * Checks the display arithmetic against fixed numbers, without opening a display: work areas,
 * refresh rates and the intervals derived from them, EDID names, DPI text, rectangle relations and
 * text conversion. Rectangles are written as x, y, width, height, so a right edge is x plus width.
 * Many cases pin what happens when input is absent or unusable: some functions answer with a
 * default such as 60 Hz or 96 DPI, others with an empty optional. The tests share no state; only
 * the EDID cases use a helper, which builds their input block.
 */
#include "platform/geometry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaly::platform {
namespace {

TEST(FullMonitorArea, KeepsTwoPixelsOffThePanelEdge) {
  const DisplayCoordinates m{100, 50, 1920, 1080};
  struct Case {
    DisplayCoordinates work;
    DisplayCoordinates expected;
  };
  // The work area differs from the monitor where a panel reserves space. On the left, 148 against
  // 100 moves x to 102. On the right, the work area ends at 1972 instead of 2020, so the width
  // shrinks by 2. The last row is inset on all four edges, and the left rule wins.
  const Case cases[] = {
      {{148, 50, 1872, 1080}, {102, 50, 1920, 1080}},  // panel on the left: moved right, width kept
      {{100, 50, 1872, 1080}, {100, 50, 1918, 1080}},  // on the right
      {{100, 90, 1920, 1040}, {100, 52, 1920, 1080}},  // on top: moved down, height kept
      {{100, 50, 1920, 1040}, {100, 50, 1920, 1078}},  // at the bottom
      {m, m},                                          // a hidden panel: exactly the monitor
      {{148, 90, 1772, 1000}, {102, 50, 1920, 1080}},  // several edges: the first rule that applies
  };
  for (const auto& [work, expected] : cases) EXPECT_EQ(full_monitor_area(m, work), expected);
}

TEST(MonitorWorkArea, PrefersPerMonitorAreasThenTheDesktopsAreaThenTheMonitor) {
  const DisplayCoordinates right{1920, 0, 1920, 1080};
  // Both lists are flat, four values per rectangle. In this one the second group lies on the right
  // monitor and is chosen by position; in the next one the group is chosen by desktop number.
  const std::vector<std::uint32_t> gtk = {0, 30, 1920, 1050, 1920, 0, 1920, 1000};
  const std::vector<std::uint32_t> net = {0, 30, 3840, 1050, 0, 0, 3000, 1080};
  EXPECT_EQ(monitor_work_area(right, gtk, net, 0), (DisplayCoordinates{1920, 0, 1920, 1000}));
  EXPECT_EQ(monitor_work_area(right, std::nullopt, net, 0), (DisplayCoordinates{1920, 30, 1920, 1050}));
  // Desktop 1 spans x 0 to 3000 and is clipped to the monitor, which starts at 1920: 3000 - 1920
  // leaves 1080 columns.
  EXPECT_EQ(monitor_work_area(right, std::nullopt, net, 1), (DisplayCoordinates{1920, 0, 1080, 1080}));
  // A desktop without an entry, an area off the monitor, or nothing at all: the monitor.
  EXPECT_EQ(monitor_work_area(right, std::nullopt, net, 2), right);
  // Ends at x 1920, exactly where the right monitor begins, so the two only touch and the area is
  // not used.
  const std::vector<std::uint32_t> elsewhere = {0, 0, 1920, 1080};
  EXPECT_EQ(monitor_work_area(right, elsewhere, elsewhere, 0), right);
  EXPECT_EQ(monitor_work_area(right, std::nullopt, std::nullopt, 0), right);
  // Negative positions travel as CARDINALs.
  const DisplayCoordinates left{-1280, 0, 1280, 1024};
  // The cast wraps -1280 to 4294966016; the function has to read it back as signed to match the
  // left monitor.
  const std::vector<std::uint32_t> negative = {static_cast<std::uint32_t>(-1280), 24, 1280, 1000};
  EXPECT_EQ(monitor_work_area(left, negative, std::nullopt, 0), (DisplayCoordinates{-1280, 24, 1280, 1000}));
}

TEST(RefreshRate, ComesFromTheModeTimingAndUnknownIs60) {
  // The rate is the pixel clock over the total pixels of a frame: 2200 * 1125 = 2475000, and
  // 148500000 / 2475000 = 60.
  EXPECT_EQ(refresh_rate_from_mode(148500000, 2200, 1125, 0), 60u);
  EXPECT_EQ(refresh_rate_from_mode(148352000, 2200, 1125, 0), 60u);  // 59.94 rounds to 60
  EXPECT_EQ(refresh_rate_from_mode(348500000, 2080, 1166, 0), 144u);
  // The same division gives 30 frames here, doubled because each interlaced frame is two fields.
  EXPECT_EQ(refresh_rate_from_mode(74250000, 2200, 1125, 0x10), 60u);  // interlaced: fields per second
  // Zero totals must not be divided by; the result 0 means unknown, and effective_refresh_rate
  // turns it into 60.
  EXPECT_EQ(refresh_rate_from_mode(0, 0, 0, 0), 0u);
  EXPECT_EQ(effective_refresh_rate(0), 60u);
  EXPECT_EQ(effective_refresh_rate(75), 75u);
}

TEST(Intervals, FollowTheRefreshRate) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Intervals round down: 1000000 / 60 is 16666.67. A rate of 0 counts as 60, and a result below
  // one unit is raised to 1, so an interval is never zero even at 2000000 Hz.
  EXPECT_EQ(capture_min_interval(60), microseconds(16666));
  EXPECT_EQ(capture_min_interval(144), microseconds(6944));
  EXPECT_EQ(capture_min_interval(59), microseconds(16949));
  EXPECT_EQ(capture_min_interval(2000000), microseconds(1));
  EXPECT_EQ(capture_min_interval(0), microseconds(16666));
  EXPECT_EQ(overlay_timer_period(60), milliseconds(16));
  EXPECT_EQ(overlay_timer_period(75), milliseconds(13));
  EXPECT_EQ(overlay_timer_period(144), milliseconds(6));
  EXPECT_EQ(overlay_timer_period(0), milliseconds(16));
  EXPECT_EQ(overlay_timer_period(5000), milliseconds(1));
}

// Builds a 128-byte EDID block with one text descriptor. Descriptors are 18 bytes each from offset
// 54, so slot must be 0 to 3 (slot 3 ends at byte 125), and slot 0 would overwrite the timing set
// here. The text may have at most 13 characters; longer text would run past its descriptor.
std::array<std::uint8_t, 128> edid_with(std::size_t slot, std::uint8_t tag, std::string_view text) {
  std::array<std::uint8_t, 128> e{};
  const std::uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  // A detailed timing in the first slot, as real monitors have.
  e[54] = 0x02;
  e[55] = 0x3a;
  std::uint8_t* d = e.data() + 54 + 18 * slot;
  // Zeros where a timing holds its pixel clock mark this slot as a descriptor whose kind is given
  // by the tag.
  d[0] = d[1] = d[2] = 0;
  d[3] = tag;
  std::fill(d + 5, d + 18, 0x20);
  std::copy(text.begin(), text.end(), d + 5);
  // A line feed ends a shorter text and the spaces stay behind it; 13 characters fill the field
  // and leave no room for one.
  if (text.size() < 13) d[5 + text.size()] = 0x0a;
  return e;
}

TEST(EdidMonitorName, ReadsTheNameDescriptor) {
  EXPECT_EQ(edid_monitor_name(edid_with(1, 0xfc, "DELL U2720Q")), "DELL U2720Q");
  EXPECT_EQ(edid_monitor_name(edid_with(3, 0xfc, "ABCDEFGHIJKLM")), "ABCDEFGHIJKLM");  // 13 characters, no line feed
  EXPECT_EQ(edid_monitor_name(edid_with(2, 0xfc, "")), "");                            // present but empty
  EXPECT_EQ(edid_monitor_name(edid_with(2, 0xff, "SERIAL123")), std::nullopt);         // a serial number
  auto bad = edid_with(1, 0xfc, "NAME");
  bad[0] = 0x01;
  EXPECT_EQ(edid_monitor_name(bad), std::nullopt);
  EXPECT_EQ(edid_monitor_name(std::span(bad).first(100)), std::nullopt);
}

TEST(DpiFromResource, ParsesXftDpiAndFallsBackTo96) {
  EXPECT_EQ(dpi_from_resource("144"), 144u);
  // Leading space is skipped and the fraction is rounded, not cut off.
  EXPECT_EQ(dpi_from_resource(" 96.6"), 97u);
  for (const char* bad : {"", "abc", "0", "-120"}) EXPECT_EQ(dpi_from_resource(bad), 96u) << bad;
  EXPECT_EQ(dpi_from_resource(std::nullopt), 96u);
}

TEST(Rects, PointsAndOverlaps) {
  const DisplayCoordinates r{10, 20, 100, 50};
  // Right and bottom edges count as inside: 10 + 100 = 110 and 20 + 50 = 70.
  EXPECT_TRUE(contains_inclusive(r, 110, 70));
  EXPECT_FALSE(contains_inclusive(r, 111, 70));
  EXPECT_FALSE(contains_inclusive(r, 9, 20));
  EXPECT_EQ(intersection(r, {100, 60, 100, 100}), (DisplayCoordinates{100, 60, 10, 10}));
  EXPECT_EQ(intersection(r, {110, 20, 5, 5}), std::nullopt);  // touching edges do not overlap
  EXPECT_TRUE(covers({0, 0, 200, 200}, r));
  EXPECT_FALSE(covers({11, 0, 200, 200}, r));

  const std::vector<DisplayCoordinates> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  // x 1920 is both the end of the first monitor and the start of the second; the second has to
  // win.
  EXPECT_EQ(nearest_rect_index(monitors, 1920, 0), 1u);
  EXPECT_EQ(nearest_rect_index(monitors, -50, 500), 0u);
  EXPECT_EQ(nearest_rect_index(monitors, 4000, 2000), 1u);
  EXPECT_EQ(nearest_rect_index({}, 0, 0), std::nullopt);
  EXPECT_EQ(best_overlap_index(monitors, {1800, 100, 400, 100}), 1u);  // 280 of its 400 columns on the right
  // Overlaps neither monitor, yet an index still comes back.
  EXPECT_EQ(best_overlap_index(monitors, {-900, -900, 100, 100}), 0u);
}

TEST(Utf8Truncate, CutsAtCharactersAndReplacesInvalidBytes) {
  // The limit counts characters, not bytes: two characters take three bytes here.
  EXPECT_EQ(utf8_truncate("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(utf8_truncate("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  // The stray byte and the sequence cut short at the end each become U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(utf8_truncate("a\xffz\xc3", 10), "a\xef\xbf\xbdz\xef\xbf\xbd");
  EXPECT_EQ(latin1_to_utf8("caf\xe9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace tessaly::platform
