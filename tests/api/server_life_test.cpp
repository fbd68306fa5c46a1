#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "server_test_support.hpp"

namespace tessaly::api {
namespace {

using namespace testing;

TEST(ApiServerLife, APortAlreadyTakenEndsTheTaskWithTheBindFailure) {
  LogWatch log;
  const std::uint16_t port = free_port();
  PortHolder taken(port);
  ApiServerHandle server = spawn_api_server(ignore_message, serve_on(port));
  const auto outcome = server.task().wait();
  ASSERT_FALSE(outcome.has_value());
  ASSERT_TRUE(outcome.error().is_panic());
  EXPECT_EQ(outcome.error().panic->payload,
            "failed to bind to address: Address already in use (os error 98, kind AddrInUse)");
  server.stop();  // the channel is closed: ignored
  // The process runs on: another server binds a free port and answers.
  TestServer other;
  EXPECT_EQ(connect_error("127.0.0.1", other.port), 0);
}

TEST(ApiServerLife, ListensOnTheIpv4LoopbackOnly) {
  TestServer server;
  EXPECT_EQ(connect_error("127.0.0.1", server.port), 0);
  EXPECT_NE(connect_error("::1", server.port), 0);
}

TEST(ApiServerLife, StopEndsTheTaskAndClosesTheListeningSocket) {
  TestServer server;
  server.handle->stop();
  server.handle->stop();
  EXPECT_TRUE(server.handle->task().wait().has_value());
  EXPECT_EQ(server.log.count("Shutting down API server"), 1u);
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
}

TEST(ApiServerLife, DroppingTheHandleStopsTheServer) {
  TestServer server;
  auto task = server.handle->task();
  server.handle.reset();
  EXPECT_TRUE(task.wait().has_value());
  EXPECT_EQ(server.log.count("Shutting down API server"), 1u);
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
}

TEST(ApiServerLife, AStopDuringAPreflightAnswersItFirst) {
  TestServer server;
  RawClient client(server.port);
  // Half a request, already in the server's receive queue when the stop comes.
  client.send("GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  RawClient idle(server.port);
  auto task = server.handle->task();
  server.handle->stop();
  server.log.wait_for("Shutting down API server");
  EXPECT_FALSE(task.wait_for(std::chrono::seconds(0)).has_value());  // the exchange holds the task
  client.send("\r\n");
  // Answered, then closed. (Whether the answer already says "Connection: close" depends on whether the
  // connection heard of the stop before it answered.)
  const std::string answer = client.read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("Content-Length: 15\r\n\r\n{\"status\":\"ok\"}")) << answer;
  EXPECT_TRUE(task.wait().has_value());
  EXPECT_EQ(idle.read_to_end(), "");  // an idle connection was closed without an answer
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
}

TEST(ApiServerLife, AStopLeavesOpenWebSocketSessionsAlone) {
  std::vector<std::string> seen;
  auto [sender, receiver] = core::unbounded_channel<std::string>();
  auto shared_sender = std::make_shared<core::Sender<std::string>>(std::move(sender));
  TestServer server([shared_sender](std::span<const std::uint8_t> bytes) -> Result<void> {
    (void)shared_sender->send(std::string(bytes.begin(), bytes.end()));
    return {};
  });
  RawClient client(server.port);
  open_websocket(client);
  client.send(websocket_frame(0x2, "before"));
  EXPECT_EQ(receiver.recv(), core::RecvResult<std::string>("before"));
  auto task = server.handle->task();
  server.handle->stop();
  EXPECT_TRUE(task.wait().has_value());  // returns without waiting for the session
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
  server.handle.reset();
  client.send(websocket_frame(0x2, "after"));  // the client goes on
  EXPECT_EQ(receiver.recv(), core::RecvResult<std::string>("after"));
  client.send(websocket_frame(0x8, ""));
  EXPECT_EQ(read_websocket_frame(client), (WebSocketFrame{0x8, "\x03\xE8"}));
}

}  // namespace
}  // namespace tessaly::api
