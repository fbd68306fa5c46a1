// API client sessions over real sockets: what each kind of frame does, the registry, the span, the order
// of messages and the end of the connection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_test_support.hpp"

namespace tessaly::api {
namespace {

using namespace testing;
using core::log::Level;

constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

constexpr std::string_view kIgnored = "Received non-binary message from API client, ignoring it";
// The server's Close for a change that was not saved: code 1011, then the reason.
const std::string kNotSavedClose = std::string("\x03\xF3") + "Failed to save the change";

// A handler that reports every payload it is given; "fail" is refused, "unsaved" is read but not saved.
struct RecordingHandler {
  RecordingHandler() {
    auto [sender, receiver] = core::unbounded_channel<std::string>();
    seen_sender = std::make_shared<core::Sender<std::string>>(std::move(sender));
    seen.emplace(std::move(receiver));
  }
  ApiMessageHandler handler() const {
    return [sender = seen_sender](std::span<const std::uint8_t> bytes) -> ApiMessageResult {
      std::string text(bytes.begin(), bytes.end());
      (void)sender->send(text);
      if (text == "fail") return std::unexpected(ApiMessageFailure::refused(Error::whatever("the handler refused it")));
      if (text == "unsaved")
        return std::unexpected(ApiMessageFailure::not_saved(Error::whatever("the disk refused it")));
      return {};
    };
  }
  std::string next() { return seen->recv().value_or("<closed>"); }

  std::shared_ptr<core::Sender<std::string>> seen_sender;
  std::optional<core::Receiver<std::string>> seen;
};

struct SessionFixture {
  RecordingHandler handler;
  TestServer server{handler.handler()};

  std::uint64_t only_client_id() const {
    const auto clients = server.handle->shared()->clients.snapshot();
    EXPECT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients.count(""), 1u);
    return clients.empty() ? 0 : *clients.begin()->second.begin();
  }
  // Events of the API's target at WARN or above, in order.
  std::vector<core::log::Event> warnings() const {
    std::vector<core::log::Event> out;
    for (auto& event : server.log.events()) {
      if (event.target == "tessaly_lib::api" && event.level >= Level::Warn) out.push_back(event);
    }
    return out;
  }
};

std::vector<core::log::SpanRecord> session_span(std::uint64_t id) {
  return {{"api_server_message_handler", {{"route", ""}, {"id", std::to_string(id)}}}};
}

TEST(ApiSession, BinaryMessagesReachTheHandlerInOrderAndFailuresAreLogged) {
  SessionFixture f;
  RawClient client(f.server.port);
  open_websocket(client);
  client.send(websocket_frame(kBinary, "one") + websocket_frame(kBinary, "fail") + websocket_frame(kBinary, "") +
              websocket_frame(kBinary, std::string(70000, 'x')));
  EXPECT_EQ(f.handler.next(), "one");
  EXPECT_EQ(f.handler.next(), "fail");
  EXPECT_EQ(f.handler.next(), "");
  EXPECT_EQ(f.handler.next(), std::string(70000, 'x'));
  const std::uint64_t id = f.only_client_id();

  const auto warnings = f.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("Error handling message: the handler refused it\n"))
      << warnings[0].message;
  EXPECT_EQ(warnings[0].level, Level::Error);
  EXPECT_EQ(warnings[0].spans, session_span(id));
  // Nothing is ever sent back: the next thing the client reads is the answer to its close.
  client.send(websocket_frame(kClose, "\x03\xE8"));
  EXPECT_EQ(read_websocket_frame(client), (WebSocketFrame{kClose, "\x03\xE8"}));
  // The server's side of the closing handshake ends its sending and waits for ours.
  EXPECT_TRUE(client.read_to_end().empty());
  client.close();
  f.server.log.wait_for("API client session ended");
  EXPECT_TRUE(f.server.handle->shared()->clients.snapshot().empty());
  // The connection line comes before the span and carries none.
  for (const auto& event : f.server.log.events()) {
    if (event.message == "API client connected to main route") {
      EXPECT_TRUE(event.spans.empty());
    }
  }
  EXPECT_EQ(f.server.log.count("API client connected to main route"), 1u);
}

TEST(ApiSession, AChangeThatWasNotSavedEndsTheSessionWith1011) {
  SessionFixture f;
  RawClient client(f.server.port);
  open_websocket(client);
  // What follows the unsaved change is not applied: its client cannot know which of them it would be.
  client.send(websocket_frame(kBinary, "one") + websocket_frame(kBinary, "unsaved") +
              websocket_frame(kBinary, "after"));
  EXPECT_EQ(f.handler.next(), "one");
  EXPECT_EQ(f.handler.next(), "unsaved");
  EXPECT_EQ(read_websocket_frame(client), (WebSocketFrame{kClose, kNotSavedClose}));
  client.send(websocket_frame(kClose, "\x03\xF3"));
  EXPECT_TRUE(client.read_to_end().empty());
  client.close();
  f.server.log.wait_for("API client session ended");
  EXPECT_EQ(f.handler.seen->try_recv(), core::RecvResult<std::string>(std::unexpected(core::RecvError::empty())));
  const auto warnings = f.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("Error handling message: the disk refused it\n")) << warnings[0].message;
}

TEST(ApiSession, ControlAndTextMessagesAreIgnoredWithAWarning) {
  SessionFixture f;
  RawClient client(f.server.port);
  open_websocket(client);
  client.send(websocket_frame(kText, "hello") + websocket_frame(kPing, "are you there") + websocket_frame(kPong, "") +
              websocket_frame(kBinary, "after"));
  EXPECT_EQ(read_websocket_frame(client), (WebSocketFrame{kPong, "are you there"}));
  EXPECT_EQ(f.handler.next(), "after");  // the connection stayed open
  const std::uint64_t id = f.only_client_id();
  client.send(websocket_frame(kClose, ""));
  EXPECT_EQ(read_websocket_frame(client), (WebSocketFrame{kClose, "\x03\xE8"}));  // normal closure
  EXPECT_TRUE(client.read_to_end().empty());
  client.close();
  f.server.log.wait_for("API client session ended");

  const auto warnings = f.warnings();
  ASSERT_EQ(warnings.size(), 4u);  // text, ping, pong, close; no error after the close
  for (const auto& event : warnings) {
    EXPECT_EQ(event.level, Level::Warn);
    EXPECT_EQ(event.message, kIgnored);
    EXPECT_EQ(event.spans, session_span(id));
  }
}

struct BrokenStreamCase {
  const char* name;
  std::string bytes;
  bool drop;
};

TEST(ApiSession, ABrokenStreamEndsTheSessionWithAWebSocketError) {
  const std::vector<BrokenStreamCase> cases = {
      {"unmasked frame", websocket_frame(kBinary, "abc", /*masked=*/false), false},
      {"text that is not UTF-8", websocket_frame(kText, "\xC3\x28"), false},
      {"dropped without a close", "", true},
      {"dropped inside a frame", websocket_frame(kBinary, "abcdef").substr(0, 8), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    RawClient client(f.server.port);
    open_websocket(client);
    client.send(c.bytes);
    if (!c.drop) {
      // A protocol error is answered with a close frame, then the server ends its sending.
      const std::string rest = client.read_to_end();
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(static_cast<std::uint8_t>(rest[0]), 0x88) << rest;
    }
    client.close();
    f.server.log.wait_for("API client session ended");
    const auto warnings = f.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, Level::Error);
    EXPECT_TRUE(warnings[0].message.starts_with("WebSocket error: reading a message: ")) << warnings[0].message;
    EXPECT_TRUE(f.server.handle->shared()->clients.snapshot().empty());
  }
}

TEST(ApiSession, AClientThatLeavesRightAfterItsCloseFrameIsNoError) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset after the close frame" : "closed after the close frame");
    SessionFixture f;
    RawClient client(f.server.port);
    open_websocket(client);
    client.send(websocket_frame(kClose, "\x03\xE8"));
    // Gone before the server's answer: that answer meets a closed socket, and the reset comes back.
    if (reset) {
      client.abort();
    } else {
      client.close();
    }
    f.server.log.wait_for("API client session ended");
    // The Close frame's warning and nothing else: no error.
    EXPECT_EQ(f.server.log.api_messages(Level::Warn), std::vector<std::string>{std::string(kIgnored)});
    EXPECT_TRUE(f.server.log.api_messages(Level::Error).empty());
    // A reset always reaches the server's answer or its wait for the client's end.
    if (reset) {
      EXPECT_EQ(f.server.log.count("WebSocket client left during the closing handshake: "), 1u);
    }
  }
}

TEST(ApiSession, TheNextMessageIsReadOnlyAfterTheHandlerReturned) {
  auto [gate_sender, gate] = core::unbounded_channel<int>();
  auto [events_sender, events] = core::unbounded_channel<std::string>();
  auto shared_gate = std::make_shared<core::Receiver<int>>(std::move(gate));
  auto shared_events = std::make_shared<core::Sender<std::string>>(std::move(events_sender));
  TestServer server([shared_gate, shared_events](std::span<const std::uint8_t> bytes) -> ApiMessageResult {
    const std::string text(bytes.begin(), bytes.end());
    (void)shared_events->send("begin " + text);
    (void)shared_gate->recv();  // held until the test lets it go
    (void)shared_events->send("end " + text);
    return {};
  });
  RawClient client(server.port);
  open_websocket(client);
  client.send(websocket_frame(kBinary, "1") + websocket_frame(kBinary, "2"));
  EXPECT_EQ(events.recv(), core::RecvResult<std::string>("begin 1"));
  (void)gate_sender.send(0);
  (void)gate_sender.send(0);
  EXPECT_EQ(events.recv(), core::RecvResult<std::string>("end 1"));
  EXPECT_EQ(events.recv(), core::RecvResult<std::string>("begin 2"));
  EXPECT_EQ(events.recv(), core::RecvResult<std::string>("end 2"));
}

// A handler that panicked may have left its change half done: its client is told, as for an unsaved one.
TEST(ApiSession, APanickingHandlerEndsTheSessionWith1011) {
  auto [sender, seen] = core::unbounded_channel<std::string>();
  auto shared_sender = std::make_shared<core::Sender<std::string>>(std::move(sender));
  TestServer server([shared_sender](std::span<const std::uint8_t> bytes) -> ApiMessageResult {
    const std::string text(bytes.begin(), bytes.end());
    (void)shared_sender->send(text);
    if (text == "panic") TESSALY_PANIC("handler bug");
    return {};
  });
  RawClient client(server.port);
  open_websocket(client);
  client.send(websocket_frame(kBinary, "panic") + websocket_frame(kBinary, "next"));
  EXPECT_EQ(seen.recv(), core::RecvResult<std::string>("panic"));
  EXPECT_EQ(read_websocket_frame(client), (WebSocketFrame{kClose, kNotSavedClose}));
  client.send(websocket_frame(kClose, "\x03\xF3"));
  EXPECT_TRUE(client.read_to_end().empty());
  client.close();
  server.log.wait_for("API client session ended");
  EXPECT_EQ(seen.try_recv(), core::RecvResult<std::string>(std::unexpected(core::RecvError::empty())));
}

TEST(ApiSession, BytesSentWithTheHandshakeAreKept) {
  SessionFixture f;
  RawClient client(f.server.port);
  client.send(websocket_handshake_request() + websocket_frame(kBinary, "early"));
  EXPECT_TRUE(client.read_http_response().starts_with("HTTP/1.1 101 "));
  EXPECT_EQ(f.handler.next(), "early");
}

TEST(ApiSession, BroadcastItemsOfTheMainRouteGoOutAsText) {
  SessionFixture f;
  RawClient client(f.server.port);
  open_websocket(client);
  const auto& shared = *f.server.handle->shared();
  // Once a message was handled, the session has subscribed.
  client.send(websocket_frame(kBinary, "ready"));
  EXPECT_EQ(f.handler.next(), "ready");
  ASSERT_EQ(shared.broadcast_sender.receiver_count(), 1u);
  (void)shared.broadcast_sender.send({"other", "not for us"});
  (void)shared.broadcast_sender.send({"", "for every client"});
  EXPECT_EQ(read_websocket_frame(client), (WebSocketFrame{kText, "for every client"}));
}

}  // namespace
}  // namespace tessaly::api
