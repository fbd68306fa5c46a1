// Many clients coming and going, and the largest message a client may send.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "server_test_support.hpp"

namespace tessaly::api {
namespace {

using namespace testing;

constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;

TEST(ApiLoad, AThousandClientsLeaveNoDescriptorAndNoRegistryEntryBehind) {
  TestServer server;
  // One client first, so everything made once per process (the blocking pool's threads, say) exists.
  {
    RawClient warm(server.port);
    open_websocket(warm);
  }
  server.log.wait_for("API client session ended");
  const std::size_t descriptors = open_descriptor_count();

  constexpr int kCycles = 1000;
  for (int i = 0; i < kCycles; ++i) {
    RawClient client(server.port);
    open_websocket(client);
    if (i % 2 == 0) {
      client.send(websocket_frame(kClose, "\x03\xE8"));
      ASSERT_EQ(read_websocket_frame(client), (WebSocketFrame{kClose, "\x03\xE8"}));
      ASSERT_EQ(client.read_to_end(), "");  // the server ends its side
    } else if (i % 4 == 1) {
      client.abort();  // reset
    }
    // else: dropped with an orderly TCP close but no WebSocket close
  }
  server.log.wait_for("API client session ended", kCycles + 1);
  EXPECT_TRUE(server.handle->shared()->clients.snapshot().empty());
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_EQ(server.log.count("API client connected to main route"), kCycles + 1u);
  // The clean half ends silently; every dropped one is a WebSocket error.
  EXPECT_EQ(server.log.count("WebSocket error: "), kCycles / 2 + 1u);
}

// Resident memory figures of this process, in bytes.
std::size_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

TEST(ApiLoad, TheLargestMessageArrivesWholeAndOneByteMoreEndsTheSession) {
  constexpr std::uint64_t kLimit = 268435456;
  auto [sizes_sender, sizes] = core::unbounded_channel<std::uint64_t>();
  auto shared_sender = std::make_shared<core::Sender<std::uint64_t>>(std::move(sizes_sender));
  TestServer server([shared_sender](std::span<const std::uint8_t> bytes) -> ApiMessageResult {
    // Every byte is looked at, so a message that arrived short or wrong would show.
    std::uint64_t sum = 0;
    for (const auto byte : bytes) sum += byte;
    (void)shared_sender->send(sum == bytes.size() ? bytes.size() : 0);
    return {};
  });

  // Peak resident memory is counted from here (writing 5 to clear_refs resets it).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::size_t before = status_bytes("VmRSS:");
  RawClient client(server.port);
  open_websocket(client);
  client.send(websocket_frame_head(kBinary, kLimit));
  const std::string chunk(1 << 20, '\x01');
  for (std::uint64_t sent = 0; sent < kLimit; sent += chunk.size()) client.send(chunk);
  EXPECT_EQ(sizes.recv(), core::RecvResult<std::uint64_t>(kLimit));
  const std::size_t peak = status_bytes("VmHWM:");
  const double multiple = static_cast<double>(peak - before) / static_cast<double>(kLimit);
  std::printf("server peak memory for a %llu-byte message: %.3f times the message\n",
              static_cast<unsigned long long>(kLimit), multiple);
  RecordProperty("peak_memory_multiple", std::to_string(multiple));
  EXPECT_TRUE(server.log.api_messages(core::log::Level::Warn).empty());

  RawClient over(server.port);
  open_websocket(over);
  over.send(websocket_frame_head(kBinary, kLimit + 1));
  const std::string answer = over.read_to_end();
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(answer.substr(0, 4), "\x88\x02\x03\xF1");  // closed with 1009, message too big
  over.close();
  server.log.wait_for("WebSocket error: ");
  EXPECT_EQ(server.log.api_messages(core::log::Level::Warn),
            std::vector<std::string>{
                "WebSocket error: reading a message: The WebSocket message exceeded the locally configured limit"});
}

}  // namespace
}  // namespace tessaly::api
